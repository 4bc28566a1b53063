// `inspect` end to end: the executable run on image files of every kind, its whole report and
// exit status checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/diag/size_text.h"
#include "core/image/create_image.h"
#include "core/parttable/guid_text.h"
#include "core/parttable/partition_type_names.h"
#include "core/vdisk/image_headers.h"
#include "core/vdisk/virtual_disk.h"
#include "platform/byte_order.h"
#include "platform/virtual_disk.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/image_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

// Runs `inspect` on image files and compares its report, mostly word for word, with text built
// from known disk contents. Small GPT disks are made with sfdisk, then stored through the
// program's own writers, qemu-img or the emulated virtual disk service, and inspected with or
// without `--partitions`. The helpers at the top build the parts of a report whose values depend
// on the file, such as its path and length. Later tests damage, shorten or orphan images and check
// that the exit status and the error tell these cases apart from a disk that is merely blank.
constexpr std::uint64_t mib = 1024 * 1024;
// Given to sfdisk as the label id, so the disk GUID in a report is known beforehand instead of
// being random on each run.
constexpr const char* gpt_disk_guid = "6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B";
constexpr const char* basic_data_type = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

std::string rule() {
    // The line character takes several bytes in UTF-8, so it is appended as a string 72 times; the
    // fill constructor of std::string repeats only a single char.
    std::string r;
    for (int i = 0; i < 72; ++i)
        r += "─";
    return r + "\n";
}

// The heading of a report: a rule, the path, the file chosen inside a folder, a rule.
std::string heading(const std::string& path, const std::string& chosen = "") {
    return rule() + path + "\n" + (chosen.empty() ? "" : "  → " + chosen + "\n") + rule();
}

std::string on_disk(const std::filesystem::path& file) {
    // The length is read when the expected text is built, so call this only after the image has
    // its final size. For a bundle, pass the file inside the folder, not the folder.
    const std::uint64_t length = std::filesystem::file_size(file);
    return "  On disk     " + size_text(length) + " (" + grouped_count(length) + " bytes)\n";
}

// What the program printed after its banner and beta lines.
std::string report_of(const test::ProgramRun& run) {
    // Steps past two newlines. If the output has fewer, the whole of it is returned, so a failed
    // comparison shows what the program really printed.
    std::size_t at = 0;
    for (int line = 0; line < 2 && at != std::string::npos; ++line) {
        at = run.out.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? run.out : run.out.substr(at);
}

// An 8 MiB disk with 512-byte sectors whose GPT sfdisk wrote: a named EFI system partition and
// an unnamed basic data partition. Data lies in three whole MiB: [0, 1), [4, 5) and [7, 8), the
// first and last holding the two copies of the table.
std::vector<std::byte> gpt_disk(const std::string& scratch) {
    // Writing one zero byte at the last offset gives the file its full 8 MiB length without
    // writing the rest.
    test::write_native_file(scratch, 8 * mib - 1, {std::byte{0}});
    // sfdisk counts in 512-byte sectors here: start 2048 is 1 MiB and size 2048 is 1 MiB, while
    // start 4096 is 2 MiB and size 10240 is 5 MiB. The second partition therefore ends at 7 MiB,
    // clear of the backup table at the end of the disk.
    const auto made = test::run_tool(
        {"sh", "-c",
         "sfdisk -q '" + scratch +
             "' <<EOF\n"
             "label: gpt\n"
             "label-id: " +
             gpt_disk_guid +
             "\n"
             "start=2048, size=2048, type=" +
             efi_system_type +
             ", uuid=11111111-2222-4333-8444-000000000001, name=\"EFI system partition\"\n"
             "start=4096, size=10240, type=" +
             basic_data_type +
             ", uuid=11111111-2222-4333-8444-000000000002\n"
             "EOF\n"});
    EXPECT_EQ(made.status, 0) << made.output;
    auto bytes = test::read_native_file(scratch);
    bytes.resize(8 * mib);
    // The fills come after sfdisk and must leave its table intact. Sectors 0 to 33 hold the
    // protective MBR, the GPT header and the entries, so the pattern starts at byte 34 * 512 =
    // 17408. The last 33 sectors hold the backup entries and header, so the third fill stops short
    // of them.
    std::fill(bytes.begin() + 34 * 512, bytes.begin() + mib, std::byte{0xA5});
    std::fill(bytes.begin() + 4 * mib, bytes.begin() + 5 * mib, std::byte{0x5A});
    std::fill(bytes.begin() + 7 * mib, bytes.end() - 33 * 512, std::byte{0xC3});
    return bytes;
}

// The part of the report that `--partitions` adds for the disk from gpt_disk. Offsets and sizes
// follow from the sectors given to sfdisk, and the second partition has no quoted line because it
// was given no name. Change this text together with gpt_disk.
const std::string gpt_partition_report =
    rule() + "  Table       GPT, disk " + gpt_disk_guid +
    "\n"
    "  1. EFI System at 1.0 MiB for 1.0 MiB\n"
    "     \"EFI system partition\"\n"
    "  2. Basic data at 2.0 MiB for 5.0 MiB\n"
    "\n"
    "  Firmware    UEFI - GPT with an EFI system partition.\n"
    "              A VM built for this disk needs OVMF and an EFI disk;\n"
    "              on SeaBIOS it will report no bootable device.\n" +
    rule();

// Adds two steps to the image fixture: running `inspect` on a path, and storing a disk in one of
// the program's own formats.
class InspectTest : public test::ImageFileTest {
  protected:
    test::ProgramRun inspect(const std::string& path, bool partitions = false) {
        std::vector<std::string> args = {"inspect", path};
        if (partitions) args.push_back("--partitions");
        return test::run_program_captured(args);
    }

    // Writes `disk` through the program's own writer for `format` at `name`.
    void write_image(ImageFormat format, const std::string& name,
                     const std::vector<std::byte>& disk) {
        // The assertions in this helper return only from the helper, so after a failure the
        // calling test goes on with an image that is missing or incomplete.
        auto created = create_image(format, file(name), disk.size(), 512);
        ASSERT_TRUE(created) << created.error().message;
        // Only the three MiB that gpt_disk fills are written, and the gaps are left for the format
        // to treat as unallocated. Data elsewhere in `disk` would be dropped silently, and a disk
        // shorter than 8 MiB would break the last subspan, which covers 7 to 8 MiB.
        for (std::uint64_t at : {std::uint64_t{0}, 4 * mib, 7 * mib})
            ASSERT_TRUE(created->sink->write_at(at, std::span(disk).subspan(at, mib)));
        ASSERT_TRUE(created->sink->finish());
    }
};

// Takes one disk through each writer and inspects the result twice, so the facts must be the same
// with and without `--partitions` and only the ending may differ.
TEST_F(InspectTest, EveryOwnFormatReportsItsFactsAndItsPartitions) {
    struct Case {
        ImageFormat format;
        std::string name;
        std::string data_file;  // the file detection reads, inside a folder for a bundle
        std::string format_line;
    };
    const std::vector<Case> cases = {
        {ImageFormat::VhdFixed, "a.vhd", "", "VHD (fixed) - Azure - the only format it accepts"},
        {ImageFormat::Vmdk, "b.vmdk", "", "VMDK - VMware Workstation and Fusion"},
        {ImageFormat::VmdkFlat, "c.vmdk", "", "VMDK (flat) - VMware ESXi datastores"},
        {ImageFormat::Qcow2, "d.qcow2", "", "QCOW2 - Proxmox, QEMU/KVM and UTM"},
        {ImageFormat::Vdi, "e.vdi", "", "VDI - VirtualBox"},
        {ImageFormat::Parallels, "f.hdd", "f.hdd/disk.hds", "Parallels HDD - Parallels Desktop"},
        {ImageFormat::Raw, "g.img", "", "RAW - UTM, QEMU, Proxmox block storage"},
    };
    const auto disk = gpt_disk(file("source.raw"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_image(c.format, c.name, disk);
        // For a bundle the path given is the folder, and the report must also name the file picked
        // inside it. An empty string means the path is itself the image, which leaves the arrow
        // line out of the heading.
        const std::string chosen = c.data_file.empty() ? "" : file(c.data_file);
        // A fixed VHD is padded to a size its footer's geometry covers exactly.
        const bool padded = c.format == ImageFormat::VhdFixed;
        // The three written MiB are 3 / 8 = 37.5% of the disk, but 3 / 17 = 17.6% once the fixed
        // VHD has grown to 17 MiB (17,825,792 bytes). The amount allocated and the number of
        // regions stay the same, because the padding holds no data.
        const std::string facts =
            heading(file(c.name), chosen) + "  Format      " + c.format_line + "\n" +
            (padded ? "  Virtual     17.0 MiB / 17.8 MB (17,825,792 bytes)\n"
                    : "  Virtual     8.0 MiB / 8.4 MB (8,388,608 bytes)\n") +
            on_disk(chosen.empty() ? file(c.name) : chosen) + "  Sectors     512 logical\n" +
            (padded ? "  Allocated   3.0 MiB in 3 regions (17.6% of the disk)\n"
                    : "  Allocated   3.0 MiB in 3 regions (37.5% of the disk)\n") +
            "\n";

        // The partition report is the same for the padded VHD, although its backup GPT then lies
        // at 8 MiB and no longer at the end of the disk.
        auto run = inspect(file(c.name), true);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(report_of(run), "\n" + facts + gpt_partition_report);

        run = inspect(file(c.name));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(report_of(run),
                  "\n" + facts + "Headers only. Pass --partitions to read the partition table.\n");
    }
}

// Neighbouring clusters must be merged into one region. The 2560 KiB written at 1 MiB cover 40
// clusters of qcow2's default 64 KiB, yet the report counts one region of 2.5 MiB, which is 25% of
// the 10 MiB disk. It also pins the singular "region".
TEST_F(InspectTest, OneContiguousRunIsOneRegion) {
    const std::string image = file("run.qcow2");
    ASSERT_EQ(test::run_tool({"qemu-img", "create", "-q", "-f", "qcow2", image, "10M"}).status, 0);
    const auto written =
        test::run_tool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 1M 2560K", image});
    ASSERT_EQ(written.status, 0) << written.output;

    auto run = inspect(image);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report_of(run), "\n" + heading(image) +
                                  "  Format      QCOW2 - Proxmox, QEMU/KVM and UTM\n"
                                  "  Virtual     10.0 MiB / 10.5 MB (10,485,760 bytes)\n" +
                                  on_disk(image) +
                                  "  Sectors     512 logical\n"
                                  "  Allocated   2.5 MiB in 1 region (25.0% of the disk)\n"
                                  "\n"
                                  "Headers only. Pass --partitions to read the partition table.\n");
}

// Ties each kind of partition table to its firmware advice. A blank disk is a valid answer, not an
// error: it exits with 0, says there is no table and gives no firmware section.
TEST_F(InspectTest, FixtureDisksShowTheirTablesAndTheFirmwareTheyNeed) {
    const auto disks = testing::fixture_disks();
    ASSERT_FALSE(disks.empty());
    const std::string bios =
        "  Firmware    BIOS (legacy) - no EFI system partition.\n"
        "              A VM built for this disk needs SeaBIOS on i440fx;\n"
        "              under OVMF it will find nothing to boot.\n";
    const std::pair<std::string, std::string> cases[] = {
        {"bios-mbr.img", rule() +
                             "  Table       MBR, signature 1A2B3C4D\n"
                             "  1. NTFS / exFAT at 1.0 MiB for 50.0 MiB\n"
                             "  2. NTFS / exFAT at 51.0 MiB for 96.0 MiB\n"
                             "\n" +
                             bios + rule()},
        {"windows-gpt.img",
         rule() +
             "  Table       GPT, disk 6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B\n"
             "  1. EFI System at 1.0 MiB for 40.0 MiB\n"
             "     \"EFI system partition\"\n"
             "  2. Microsoft Reserved at 41.0 MiB for 16.0 MiB\n"
             "     \"Microsoft reserved partition\"\n"
             "  3. Basic data at 57.0 MiB for 160.0 MiB\n"
             "     \"Basic data partition\"\n"
             "  4. Windows Recovery at 217.0 MiB for 24.0 MiB\n"
             "\n"
             "  Firmware    UEFI - GPT with an EFI system partition.\n"
             "              A VM built for this disk needs OVMF and an EFI disk;\n"
             "              on SeaBIOS it will report no bootable device.\n" +
             rule()},
        {"blank.img", rule() +
                          "  Table       none - the image holds no recognisable partition table\n" +
                          rule()},
    };
    for (const auto& [name, table] : cases) {
        SCOPED_TRACE(name);
        auto run = inspect((disks / name).string(), true);
        EXPECT_EQ(run.status, 0);
        const std::string report = report_of(run);
        // Only the text after the facts is compared, as the facts depend on the image file. They
        // end at the first blank line after the Allocated line. If either is missing, the search
        // yields npos and the assertion below stops the test before substr is reached.
        const std::size_t facts_end = report.find("\n\n", report.find("  Allocated"));
        ASSERT_NE(facts_end, std::string::npos) << report;
        EXPECT_EQ(report.substr(facts_end + 2), table);
    }
}

// Where the payload of guest byte 0 lies in an image, as qemu-img maps it.
std::uint64_t first_data_at(const std::string& image) {
    // The map lists runs in guest order, and the first one with data and a file offset is taken.
    // That is guest byte 0 only if the disk has data there, as gpt_disk does; for a disk that
    // starts with a hole it would be a later run.
    const auto map = test::run_tool({"qemu-img", "map", "--output=json", image});
    EXPECT_EQ(map.status, 0) << map.output;
    for (const auto& run : nlohmann::json::parse(map.output))
        if (run.value("data", false) && run.contains("offset")) return run["offset"];
    ADD_FAILURE() << map.output;
    return 0;
}

// Replaces the first big-endian 64-bit `from` in `file` by `to`.
void replace_be64(const std::string& file, std::uint64_t from, std::uint64_t to) {
    auto bytes = test::read_native_file(file);
    std::array<std::byte, 8> needle{};
    std::vector<std::byte> patch(8);
    // Byte 0 takes the top eight bits (a shift of 56) and byte 7 the lowest (a shift of 0), which
    // is big-endian order whatever the machine's own order is.
    for (int i = 0; i < 8; ++i) {
        needle[i] = std::byte(static_cast<std::uint8_t>(from >> (56 - 8 * i)));
        patch[i] = std::byte(static_cast<std::uint8_t>(to >> (56 - 8 * i)));
    }
    // The search works byte by byte and knows nothing of the format, so `from` must be distinctive
    // enough that its first match is the entry meant. Only those eight bytes are overwritten, and
    // the length of the file stays the same.
    const auto at = std::ranges::search(bytes, needle);
    ASSERT_FALSE(at.empty()) << file;
    test::write_native_file(file, static_cast<std::uint64_t>(at.begin() - bytes.begin()), patch);
}

// Where the first entry of a VHDX's block allocation table lies, from its region table.
std::uint64_t first_bat_entry_at(const std::string& file) {
    const auto bytes = test::read_native_file(file);
    // The first copy of the region table lies at 192 KiB. Its entry count is at byte 8 and its
    // entries start at byte 16, 32 bytes apiece, so entry 1 begins at byte 48.
    const std::byte* table = bytes.data() + 192 * 1024;
    const auto bat_guid = testing::guid_bytes("2DC27766-F623-4200-9D64-115E9BFD4A08");
    for (std::uint32_t i = 0; i < bytes::load_le<std::uint32_t>(table + 8); ++i) {
        const std::byte* e = table + 16 + 32 * i;
        // An entry opens with the 16-byte GUID of its region, followed by the region's 64-bit file
        // offset. The block allocation table has no header, so that offset is also where its first
        // entry lies.
        if (std::equal(bat_guid.begin(), bat_guid.end(), e))
            return bytes::load_le<std::uint64_t>(e + 16);
    }
    ADD_FAILURE() << file;
    return 0;
}

// A table that cannot be read is an error, not a blank disk: qemu-img's images with the entry
// that maps the first sectors pointing past the file's end.
TEST_F(InspectTest, ATableThatCannotBeReadIsAnError) {
    test::write_native_file(file("disk.raw"), 0, gpt_disk(file("scratch.raw")));
    const std::string qcow2 = file("bad.qcow2"), vhdx = file("bad.vhdx");
    for (const auto& [image, format] : {std::pair{qcow2, "qcow2"}, std::pair{vhdx, "vhdx"}}) {
        const auto made = test::run_tool(
            {"qemu-img", "convert", "-f", "raw", "-O", format, file("disk.raw"), image});
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // Far beyond the end of these images of an 8 MiB disk. Being a whole number of MiB, it is also
    // properly aligned in both formats, so the entry is well formed and fails only when the data
    // is read.
    const std::uint64_t past_end = 64 * mib;
    constexpr std::uint64_t copied = 1ull << 63;  // a qcow2 cluster used once
    // The mapping entry is the flag in bit 63 combined with the cluster's file offset. Searching
    // for both together finds the entry itself, and putting the flag back leaves the offset as the
    // only change.
    replace_be64(qcow2, copied | first_data_at(qcow2), copied | past_end);
    const std::uint64_t bat_at = first_bat_entry_at(vhdx);
    auto entry = test::read_native_range(vhdx, bat_at, 8);
    // The low three bits give the state of the block. They are carried over so that the block
    // still counts as present; otherwise it could read as zeros and look like a blank disk.
    const auto state = bytes::load_le<std::uint64_t>(entry.data()) & 7;
    // No shift is needed: 64 MiB is 64 << 20, so the byte offset already has the value 64 in the
    // field that starts at bit 20.
    bytes::store_le<std::uint64_t>(entry.data(), past_end | state);  // offset in MiB from bit 20
    test::write_native_file(vhdx, bat_at, entry);

    for (const std::string& image : {qcow2, vhdx}) {
        SCOPED_TRACE(image);
        auto run = inspect(image, true);
        EXPECT_EQ(run.status, 1);
        const std::string report = report_of(run);
        // No Table line may appear, since "Table none" would wrongly tell the user that the disk
        // is blank.
        EXPECT_EQ(report.find("Table"), std::string::npos) << report;
        // The report ends with a newline at size - 1, so the search starts one character earlier
        // to find the newline before the last line.
        const std::size_t last_line = report.rfind('\n', report.size() - 2) + 1;
        EXPECT_TRUE(report.substr(last_line).starts_with("error: ")) << report;
    }
}

// An image shorter than the disk its own table records is only part of that disk: a raw file
// cut short, or the first extent of a split sparse VMDK named on its own.
TEST_F(InspectTest, AnImageShorterThanItsTableIsPartOfADisk) {
    auto disk = gpt_disk(file("scratch.raw"));
    // Cutting at 6 MiB removes the backup GPT and the last MiB of the second partition, which runs
    // from 2 to 7 MiB. The primary table at the start survives and still records the full 8 MiB.
    disk.resize(6 * mib);
    test::write_native_file(file("cut.img"), 0, disk);

    auto run = inspect(file("cut.img"), true);
    EXPECT_EQ(run.status, 1);
    const std::string report = report_of(run);
    const std::size_t facts_end = report.find("\n\n", report.find("  Allocated"));
    ASSERT_NE(facts_end, std::string::npos) << report;
    // The table is still printed, with the partition that does not fit marked, and the error
    // follows it. Someone who named the wrong file therefore sees what the disk should hold as
    // well as the status of 1.
    EXPECT_EQ(report.substr(facts_end + 2),
              rule() + "  Table       GPT, disk " + gpt_disk_guid +
                  "\n"
                  "  1. EFI System at 1.0 MiB for 1.0 MiB\n"
                  "     \"EFI system partition\"\n"
                  "  2. Basic data at 2.0 MiB for 5.0 MiB - beyond the end of this image\n"
                  "\n"
                  "  Firmware    UEFI - GPT with an EFI system partition.\n"
                  "              A VM built for this disk needs OVMF and an EFI disk;\n"
                  "              on SeaBIOS it will report no bootable device.\n" +
                  rule() + "error: " + file("cut.img") +
                  " holds only part of a disk: its partition table records a disk of at least "
                  "8.0 MiB (8,388,608 bytes), but the image ends after 6.0 MiB (6,291,456 "
                  "bytes). The file was cut short, or it is one piece of a split image - name "
                  "the whole image instead.\n");

    // 3 GiB split into extents of at most 2 GiB; the data partition spans both.
    test::write_native_file(file("big.raw"), 3 * 1024 * mib - 1, {std::byte{0}});
    // The second partition ends at sector 4096 + 5000000 = 5004096, about 2.39 GiB into the disk.
    // The first extent stops at 2 GiB, so it holds the table but not the whole partition.
    const auto table =
        test::run_tool({"sh", "-c",
                        "sfdisk -q '" + file("big.raw") +
                            "' <<EOF\nlabel: gpt\nstart=2048, size=2048, type=" + efi_system_type +
                            "\nstart=4096, size=5000000, type=" + basic_data_type + "\nEOF\n"});
    ASSERT_EQ(table.status, 0) << table.output;
    const auto split =
        test::run_tool({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                        "subformat=twoGbMaxExtentSparse", file("big.raw"), file("split.vmdk")});
    ASSERT_EQ(split.status, 0) << split.output;
    // Names the first extent directly instead of the descriptor `split.vmdk`, so the program sees
    // a sparse VMDK that is valid in itself but covers only the front of the disk.
    run = inspect(file("split-s001.vmdk"), true);
    EXPECT_EQ(run.status, 1);
    const std::string extent = report_of(run);
    const std::size_t last_line = extent.rfind('\n', extent.size() - 2) + 1;
    EXPECT_TRUE(extent.substr(last_line).starts_with("error: " + file("split-s001.vmdk")))
        << extent;
}

// Image formats that carry no sector size still hold a 4Kn disk: its GPT header, at byte 4096,
// tells the sector size, and the table and the firmware verdict follow from it.
TEST_F(InspectTest, A4KnDiskIsReadInItsOwnSectors) {
    const std::string raw = file("4kn.img");
    test::write_native_file(raw, 8 * mib - 1, {std::byte{0}});
    // A loop device with 4096-byte sectors makes sfdisk write a 4Kn table into the file. Its units
    // are now 4 KiB: start 256 is 1 MiB, start 512 is 2 MiB and size 1024 is 4 MiB. The status of
    // sfdisk is saved so that the loop device is detached even when sfdisk fails, and the failure
    // is still reported.
    const auto made =
        test::run_tool({"sh", "-c",
                        "loop=$(losetup --sector-size 4096 --show -f '" + raw +
                            "') || exit 1\n"
                            "sfdisk -q --no-reread --no-tell-kernel \"$loop\" <<EOF\n"
                            "label: gpt\n"
                            "label-id: " +
                            gpt_disk_guid + "\nstart=256, size=256, type=" + efi_system_type +
                            ", name=\"EFI system partition\"\n"
                            "start=512, size=1024, type=" +
                            basic_data_type +
                            "\nEOF\n"
                            "status=$?\nlosetup -d \"$loop\"\nexit $status\n"});
    ASSERT_EQ(made.status, 0) << made.output;

    struct Case {
        std::string image;
        std::vector<std::string> options;  // qemu-img convert's output options
    };
    // The raw file has no options and is inspected as it stands; the others are converted from it.
    // For the fixed VHD, `force_size=on` keeps the exact size instead of rounding it to a disk
    // geometry.
    const Case cases[] = {
        {raw, {}},
        {file("4kn.qcow2"), {"-O", "qcow2"}},
        {file("4kn.vmdk"), {"-O", "vmdk", "-o", "subformat=monolithicSparse"}},
        {file("4kn-flat.vmdk"), {"-O", "vmdk", "-o", "subformat=monolithicFlat"}},
        {file("4kn.vdi"), {"-O", "vdi"}},
        {file("4kn.hds"), {"-O", "parallels"}},
        {file("4kn.vhd"), {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}},
    };
    // One text serves all the formats, because none of them may change how the table is read. Read
    // as 512-byte sectors, start 256 would come out as 128 KiB instead of 1.0 MiB.
    const std::string expected =
        rule() + "  Table       GPT, disk " + gpt_disk_guid +
        "\n"
        "  1. EFI System at 1.0 MiB for 1.0 MiB\n"
        "     \"EFI system partition\"\n"
        "  2. Basic data at 2.0 MiB for 4.0 MiB\n"
        "\n"
        "  Firmware    UEFI - GPT with an EFI system partition.\n"
        "              A VM built for this disk needs OVMF and an EFI disk;\n"
        "              on SeaBIOS it will report no bootable device.\n" +
        rule();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        if (!c.options.empty()) {
            std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
            // The output options go before the two paths, and the source path must come before the
            // destination.
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.insert(argv.end(), {raw, c.image});
            const auto converted = test::run_tool(argv);
            ASSERT_EQ(converted.status, 0) << converted.output;
        }
        auto run = inspect(c.image, true);
        EXPECT_EQ(run.status, 0);
        const std::string report = report_of(run);
        const std::size_t facts_end = report.find("\n\n", report.find("  Allocated"));
        ASSERT_NE(facts_end, std::string::npos) << report;
        EXPECT_EQ(report.substr(facts_end + 2), expected);
    }
}

// A VHDX and VHDs made by the emulated virtual disk service, as Windows' own provider makes them.
class InspectVirtualDiskTest : public InspectTest {
  protected:
    // The identifier is created with the image, so the expected text has to read it back from the
    // headers. A failed read records a failure and gives an empty string, which keeps the optional
    // from being dereferenced when it is empty.
    std::string identity(const std::string& path) {
        auto headers = read_headers(path);
        EXPECT_TRUE(headers && headers->identifier);
        return headers && headers->identifier ? guid_text(*headers->identifier) : "";
    }
    // Setting a parent path is what makes the new VHD a differencing one. The parent must exist at
    // this moment, even if a test removes it afterwards.
    void create_child(const std::string& child, const std::string& parent) {
        sys::CreateVirtualDiskParameters p;
        p.parent_path = parent;
        auto h = sys::host().create_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            child, 0, 0, 0, p);
        ASSERT_TRUE(h) << h.error().message();
        // Takes over the raw handle, so it is held only until this helper returns and the child is
        // not still open when it is inspected.
        sys::OwnedHandle owned(*h);
    }
};

// A VHDX is first described from its headers alone, and is attached only when `--partitions` asks
// for it. Both reports must begin with the same header text.
TEST_F(InspectVirtualDiskTest, ADynamicVhdxShowsItsHeadersOrIsAttachedReadOnly) {
    const std::string image = file("dyn.vhdx");
    {
        // The braces around this step end the attachment and close the disk handle before the
        // image is measured and inspected. The sizes 512 and 4096 are the logical and physical
        // sectors that both reports show.
        auto attached = create_and_attach(image, 8 * mib, 512, 4096);
        ASSERT_TRUE(attached);
        auto disk = sys::host().create_file(
            attached->device_path(), sys::GENERIC_READ | sys::GENERIC_WRITE,
            sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE, sys::OPEN_EXISTING, 0);
        ASSERT_TRUE(disk);
        sys::OwnedHandle owned(*disk);
        ASSERT_TRUE(sys::host().write_file_at(*disk, 0, gpt_disk(file("source.raw"))));
    }
    // Built once, after the disk has been written, and used for both runs. The second comparison
    // therefore also shows that attaching the image changed neither its length nor its identity.
    const std::string headers = "\n" + heading(image) +
                                "  Format      VHDX (dynamic)\n"
                                "  Virtual     8.0 MiB / 8.4 MB (8,388,608 bytes)\n" +
                                on_disk(image) +
                                "  Sectors     512 logical / 4096 physical\n"
                                "  Block       2.0 MiB\n"
                                "  Identity    " +
                                identity(image) +
                                "\n"
                                "  Parent      none - self-contained\n";

    auto run = inspect(image);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report_of(run), headers +
                                  "\n"
                                  "Headers only. Pass --partitions to attach the image read-only "
                                  "and\n"
                                  "read its partition table.\n");

    run = inspect(image, true);
    EXPECT_EQ(run.status, 0);
    // The attached disk is shown with the ordinary disk report, which differs in detail from the
    // image report: the byte count has no separators, and each partition's GUID is listed. The
    // 512e note follows from 512-byte logical sectors on 4096-byte physical ones.
    EXPECT_EQ(report_of(run),
              headers +
                  "\n"
                  "Attached read-only, no drive letter, as \\\\.\\PhysicalDrive1\n"
                  "\n" +
                  rule() + "disk:1\n" + rule() +
                  "  Model       Msft Virtual Disk\n"
                  "  Serial      (not reported)\n"
                  "  Bus         File-backed virtual\n"
                  "  Size        8.0 MiB / 8.4 MB (8388608 bytes)\n"
                  "  Sectors     512 logical / 4096 physical   (512e)\n"
                  "  Table       GPT (disk GUID " +
                  gpt_disk_guid +
                  ")\n"
                  "  Note        this disk is backed by a file on another disk\n"
                  "  Note        read-only: Windows refuses every write to it\n"
                  "  Partitions (2)\n"
                  "    1   EFI System             offset    1.0 MiB   size    1.0 MiB\n"
                  "        name    \"EFI system partition\"\n"
                  "        guid    11111111-2222-4333-8444-000000000001\n"
                  "    2   Basic data             offset    2.0 MiB   size    5.0 MiB\n"
                  "        guid    11111111-2222-4333-8444-000000000002\n");
}

TEST_F(InspectVirtualDiskTest, ADifferencingVhdIsNotSelfContainedAndNotAttached) {
    const std::string base = file("base.vhd"), child = file("child.vhd"),
                      orphan = file("orphan.vhd");
    // The returned attachment is not kept, so it ends with this statement and the base is free
    // before a child is made from it.
    ASSERT_TRUE(create_and_attach(base, 16 * mib, 512, 512));
    create_child(child, base);
    ASSERT_TRUE(create_and_attach(file("gone.vhd"), 16 * mib, 512, 512));
    create_child(orphan, file("gone.vhd"));
    // The parent is deleted only after the child was made from it, which leaves a child whose
    // recorded parent path leads nowhere.
    std::filesystem::remove(file("gone.vhd"));

    struct Case {
        std::string image;
        std::string parent;
        std::string resolved;
        bool partitions;
        int status;
        std::string tail;
    };
    // Asking for partitions on a child is refused with status 2, which sets a refusal apart from
    // the status 1 of an unreadable image. Without the flag even an orphan is described with
    // status 0, because its own headers are enough to report the missing parent.
    const Case cases[] = {
        {child, base, "yes", true, 2,
         "\nrefusing to attach: this image depends on a parent, so its partition\n"
         "table describes the merged chain rather than this file alone.\n"},
        {orphan, file("gone.vhd"), "NO - the parent is missing", false, 0,
         "\nHeaders only. Pass --partitions to attach the image read-only and\n"
         "read its partition table.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        auto run = inspect(c.image, c.partitions);
        EXPECT_EQ(run.status, c.status);
        // Everything up to the tail is shared, so the warning that the image is not self-contained
        // must appear whether or not the parent is found. The identity shown is the child's own,
        // not that of the parent.
        EXPECT_EQ(report_of(run),
                  "\n" + heading(c.image) +
                      "  Format      VHD (differencing)\n"
                      "  Virtual     16.0 MiB / 16.8 MB (16,777,216 bytes)\n" +
                      on_disk(c.image) +
                      "  Sectors     512 logical / 512 physical\n"
                      "  Block       2.0 MiB\n"
                      "  Identity    " +
                      identity(c.image) +
                      "\n"
                      "\n"
                      "  *** NOT SELF-CONTAINED ***\n"
                      "  Parent      " +
                      c.parent + "\n  Resolved    " + c.resolved +
                      "\n"
                      "  This image holds only the changes since its parent. Copying it\n"
                      "  alone yields an unusable disk; the whole chain is required.\n" +
                      c.tail);
    }
}

TEST_F(InspectTest, WhatCannotBeDetectedOrOpenedEndsWithStatus1) {
    // One byte short of eight 512-byte sectors (4096), so the file cannot be taken for a raw
    // image, which needs only a whole number of sectors.
    test::write_native_file(file("odd.img"), 0, std::vector<std::byte>(4095));
    std::filesystem::create_directory(file("two"));
    test::write_native_file(file("two/a.vmdk"), 0, std::vector<std::byte>(512));
    test::write_native_file(file("two/b.vmdk"), 0, std::vector<std::byte>(512));
    ASSERT_EQ(test::run_tool({"qemu-img", "create", "-q", "-f", "qcow2", file("base.qcow2"), "1M"})
                  .status,
              0);
    // No size is given, as qemu-img takes it from the backing file. The link to that file is what
    // makes the image unacceptable on its own.
    ASSERT_EQ(test::run_tool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", file("base.qcow2"),
                              "-F", "qcow2", file("child.qcow2")})
                  .status,
              0);
    // The VHDX signature at the start makes detection settle on VHDX, while the zeros after it
    // leave nothing that can be opened. The failure therefore comes from opening the image, not
    // from detecting its format.
    auto garbage = test::bytes_of("vhdxfile");
    garbage.resize(mib);
    test::write_native_file(file("garbage.vhdx"), 0, garbage);

    // Only the start of each message is compared. Some end in a colon followed by a reason from
    // the system, which these tests do not fix.
    const std::pair<std::string, std::string> cases[] = {
        {file("missing.img"), file("missing.img") + " could not be read: "},
        {file("odd.img"), file("odd.img") +
                              " does not match any image format this tool reads, and its length "
                              "(4095 bytes) is not a whole number of sectors, so it is not a raw "
                              "image either.\n"},
        {file("two"), file("two") +
                          ": this folder holds 2 disk files. A split or multi-disk bundle is "
                          "described only by its own configuration file, which this tool does not "
                          "read - name the disk file itself instead.\n"},
        {file("child.qcow2"),
         "this QCOW2 has a backing file, so it is not self-contained. Flatten it first with "
         "`qemu-img convert`, which merges the chain into a single image.\n"},
        {file("garbage.vhdx"), "could not open " + file("garbage.vhdx") + " as a virtual disk: "},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        // These failures come before any partition table is read, so the flag must change neither
        // the status nor the message.
        for (bool partitions : {false, true}) {
            auto run = inspect(path, partitions);
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(report_of(run).starts_with("\nerror: " + message)) << report_of(run);
        }
    }
}

}  // namespace
}  // namespace kd
