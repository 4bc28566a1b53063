#include "cli/render/identity_card.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

const std::string rule = [] {
    std::string line;
    for (int i = 0; i < 72; ++i)
        line += "\u2500";
    return line;
}();

PartitionEntry gpt_entry(std::uint32_t number, std::string kind, std::optional<std::string> name,
                         std::uint64_t offset, std::uint64_t length, std::uint32_t guid1) {
    PartitionEntry p;
    p.number = number;
    p.kind = std::move(kind);
    p.name = std::move(name);
    p.offset_bytes = offset;
    p.length_bytes = length;
    p.entry_style = PartitionStyle::Gpt;
    p.guid = sys::Guid{guid1, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};
    return p;
}

DiskIdentity system_disk() {
    DiskIdentity d;
    d.number = 0;
    d.model = "Samsung SSD 980 PRO 1TB";
    d.serial = "S5GXNX0T123456";
    d.bus = BusType::from_windows(17);  // NVMe
    d.size_bytes = 1000204886016ull;
    d.logical_sector_bytes = 512;
    d.physical_sector_bytes = 512;
    d.table.style = PartitionStyle::Gpt;
    d.table.disk_guid =
        sys::Guid{0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
    d.table.partitions = {
        gpt_entry(1, "EFI system", "EFI system partition", MiB, 100 * MiB, 1),
        gpt_entry(2, "Microsoft reserved", "Microsoft reserved partition", 101 * MiB, 16 * MiB, 2),
        gpt_entry(3, "Basic data", "Basic data partition", 117 * MiB, 900 * GiB, 3),
    };
    return d;
}

VolumeInfo volume(std::string guid, std::vector<std::string> mounts,
                  std::optional<std::string> label, std::optional<std::string> fs,
                  std::optional<VolumeSpace> space, std::vector<VolumeExtent> extents) {
    return VolumeInfo{"\\\\?\\Volume{" + guid + "}\\",
                      std::move(mounts),
                      std::move(label),
                      std::move(fs),
                      space,
                      std::move(extents)};
}

std::vector<VolumeInfo> system_volumes() {
    return {
        volume("efi", {}, std::nullopt, "FAT32", VolumeSpace{100 * MiB, 70 * MiB},
               {{0, MiB, 100 * MiB}}),
        volume("c", {"C:\\", "D:\\mnt\\sys\\"}, "Windows", "NTFS",
               VolumeSpace{900 * GiB, 512 * GiB}, {{0, 117 * MiB, 900 * GiB}}),
        volume("odd", {"E:\\"}, std::nullopt, std::nullopt, std::nullopt, {{0, 3 * MiB, MiB}}),
        volume("other", {"F:\\"}, "Data", "NTFS", std::nullopt, {{1, 117 * MiB, GiB}}),
    };
}

BitLockerTable bitlocker_states() {
    std::map<std::string, BitLockerState> states;
    states["\\\\?\\Volume{c}\\"] = BitLockerState{1, 1};
    return BitLockerTable{states};
}

TEST(IdentityCard, ProtectedGptDiskWithVolumes) {
    const std::string expected =
        rule + "\n" + "disk:0    ** hosts the running OS, hosts this executable **\n" + rule +
        "\n" +
        "  Model       Samsung SSD 980 PRO 1TB\n"
        "  Serial      S5GXNX0T123456\n"
        "  Bus         NVMe\n"
        "  Size        931.5 GiB / 1.0 TB (1000204886016 bytes)\n"
        "  Sectors     512 logical / 512 physical\n"
        "  Table       GPT (disk GUID A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90)\n"
        "  Partitions (3)\n"
        "    1   EFI system             offset    1.0 MiB   size  100.0 MiB\n"
        "        name    \"EFI system partition\"\n"
        "        guid    00000001-1234-5678-9ABC-DEF011223344\n"
        "        volume     (no mount point)  FAT32  70.0 MiB free of 100.0 MiB\n"
        "        bitlocker  not managed by BitLocker\n"
        "    2   Microsoft reserved     offset  101.0 MiB   size   16.0 MiB\n"
        "        name    \"Microsoft reserved partition\"\n"
        "        guid    00000002-1234-5678-9ABC-DEF011223344\n"
        "    3   Basic data             offset  117.0 MiB   size  900.0 GiB\n"
        "        name    \"Basic data partition\"\n"
        "        guid    00000003-1234-5678-9ABC-DEF011223344\n"
        "        volume     C:\\ D:\\mnt\\sys\\  \"Windows\"  NTFS  512.0 GiB free of 900.0 GiB\n"
        "        bitlocker  encrypted, protection on\n"
        "  Volumes not aligned to a partition start\n"
        "        volume     E:\\  (filesystem not readable)\n"
        "        bitlocker  not managed by BitLocker\n";
    EXPECT_EQ(identity_card(system_disk(), system_volumes(),
                            HostDisks{{0}, std::vector<std::uint32_t>{0}}, bitlocker_states()),
              expected);
}

TEST(IdentityCard, BitLockerFailureShowsUnknown) {
    const auto card =
        identity_card(system_disk(), system_volumes(), HostDisks{{0}, std::vector<std::uint32_t>{}},
                      BitLockerTable{std::string("BitLocker WMI namespace unavailable")});
    EXPECT_NE(card.find("disk:0    ** hosts the running OS **\n"), std::string::npos);
    EXPECT_EQ(card.find("namespace unavailable"), std::string::npos);
    EXPECT_NE(card.find("        bitlocker  unknown\n"), std::string::npos);
}

TEST(IdentityCard, BlankDiskAndItsRemarks) {
    struct Case {
        const char* name;
        std::uint32_t logical, physical;
        std::uint32_t bus;
        bool removable;
        const char* bus_line;
        const char* sectors_line;
        bool file_backed_note;
        std::optional<std::uint64_t> attributes = std::nullopt;
        const char* attribute_notes = "";
    };
    const Case cases[] = {
        {"512e SATA", 512, 4096, 11, false, "  Bus         SATA\n",
         "  Sectors     512 logical / 4096 physical   (512e)\n", false},
        {"4Kn USB stick", 4096, 4096, 7, true, "  Bus         USB   (removable media)\n",
         "  Sectors     4096 logical / 4096 physical   (4Kn)\n", false},
        {"2048-byte sectors", 2048, 2048, 1, false, "  Bus         SCSI\n",
         "  Sectors     2048 logical / 2048 physical   (unusual sector geometry)\n", false},
        {"attached VHDX", 512, 4096, 15, false, "  Bus         File-backed virtual\n",
         "  Sectors     512 logical / 4096 physical   (512e)\n", true},
        // A disk an interrupted restore left offline (its read-only flag cleared, or not).
        {"offline", 512, 512, 11, false, "  Bus         SATA\n",
         "  Sectors     512 logical / 512 physical\n", false, 1,
         "  Note        offline: Windows mounts none of its volumes until it is brought online\n"},
        {"offline and read-only", 512, 512, 11, false, "  Bus         SATA\n",
         "  Sectors     512 logical / 512 physical\n", false, 3,
         "  Note        offline: Windows mounts none of its volumes until it is brought online\n"
         "  Note        read-only: Windows refuses every write to it\n"},
    };
    for (const Case& c : cases) {
        DiskIdentity d;
        d.number = 3;
        d.bus = BusType::from_windows(c.bus);
        d.removable = c.removable;
        d.size_bytes = 999;
        d.logical_sector_bytes = c.logical;
        d.physical_sector_bytes = c.physical;
        d.attributes = c.attributes;
        std::string expected =
            rule + "\ndisk:3\n" + rule + "\n" +
            "  Model       (not reported)\n"
            "  Serial      (not reported)\n" +
            c.bus_line + "  Size        999 B / 999 B (999 bytes)\n" + c.sectors_line +
            "  Table       RAW (not initialised)\n" +
            (c.file_backed_note ? "  Note        this disk is backed by a file on another disk\n"
                                : "") +
            c.attribute_notes +
            "  Note        no partition table - the disk is uninitialised\n"
            "  Partitions  none\n";
        EXPECT_EQ(identity_card(d, {}, HostDisks{}, BitLockerTable{}), expected) << c.name;
    }
}

// A disk whose table could not be read is not shown as uninitialised.
TEST(IdentityCard, UnreadableTableIsUnknownNotBlank) {
    DiskIdentity d;
    d.number = 2;
    d.size_bytes = 999;
    d.table_error =
        "The request could not be performed because of an I/O device error. (0x8007045D)";
    EXPECT_EQ(identity_card(d, {}, HostDisks{}, BitLockerTable{}),
              rule + "\ndisk:2\n" + rule + "\n" +
                  "  Model       (not reported)\n"
                  "  Serial      (not reported)\n"
                  "  Bus         Unknown (0x0)\n"
                  "  Size        999 B / 999 B (999 bytes)\n"
                  "  Sectors     512 logical / 512 physical\n"
                  "  Table       unreadable - The request could not be performed because of an "
                  "I/O device error. (0x8007045D)\n"
                  "  Partitions  unknown\n");
}

}  // namespace
}  // namespace kd
