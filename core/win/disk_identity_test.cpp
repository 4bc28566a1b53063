// Identity cards of the emulated machine's disks: the storage stack's answers, made by the
// emulated host from the fixture disks, read back through the program's own parsers.
#include "core/win/disk_identity.h"

#include <gtest/gtest.h>

#include "core/parttable/guid_text.h"
#include "core/win/disk_attributes.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"
#include "tests/support/fixture_disks.h"

namespace kd {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Installs an emulated host built from the fixture folder's description before each test, so the
// calls under test reach its disks through sys::host().
class FixtureMachine : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a host
    // that was not set up.
    void SetUp() override {
        const auto folder = testing::fixture_disks();
        ASSERT_FALSE(folder.empty());
        auto d = emulated::load_description(folder / "machine.json");
        ASSERT_TRUE(d) << d.error().message();
        host_ = std::make_unique<sys::ScopedHost>(
            std::make_unique<emulated::EmulatedHost>(std::move(*d)));
    }
    // Held as a member so that the host outlives SetUp, and through a pointer because it can be
    // made only once the description has loaded.
    std::unique_ptr<sys::ScopedHost> host_;
};

TEST_F(FixtureMachine, CardsOfEveryDisk) {
    const std::vector<DiskIdentity> disks = list_disks();
    // The indexes below rely on this count. As disks 0 to 4 all open, index and disk number agree.
    ASSERT_EQ(disks.size(), 5u);  // disk 5 is missing, disk 6 does not open

    const DiskIdentity& nvme = disks[0];
    EXPECT_EQ(nvme.number, 0u);
    EXPECT_EQ(nvme.path, R"(\\.\PhysicalDrive0)");
    EXPECT_EQ(nvme.model, "Nimbus NV2 512GB");
    EXPECT_EQ(nvme.serial, "0025_3852_81B0_4E1C.");
    EXPECT_EQ(bus_name(nvme.bus), "NVMe");
    EXPECT_FALSE(nvme.removable);
    EXPECT_EQ(nvme.size_bytes, 256 * MiB);
    EXPECT_EQ(nvme.logical_sector_bytes, 512u);
    EXPECT_EQ(nvme.physical_sector_bytes, 512u);
    EXPECT_EQ(describe(nvme.table), "GPT (disk GUID 6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B)");
    // `start` and `sectors` count 512-byte sectors; the loop multiplies them into the bytes a
    // PartitionEntry holds.
    struct Expected {
        std::uint32_t number;
        const char* kind;
        std::optional<std::string> name;
        std::uint64_t start, sectors;
        const char* guid;
    };
    // The partitions follow each other without a gap: 2048 + 81920 = 83968, where the second one
    // starts, and 116736 + 327680 = 444416, where the fourth does.
    const Expected windows[] = {
        {1, "EFI System", "EFI system partition", 2048, 81920,
         "11111111-2222-4333-8444-000000000001"},
        {2, "Microsoft Reserved", "Microsoft reserved partition", 83968, 32768,
         "11111111-2222-4333-8444-000000000002"},
        {3, "Basic data", "Basic data partition", 116736, 327680,
         "11111111-2222-4333-8444-000000000003"},
        {4, "Windows Recovery", std::nullopt, 444416, 49152,
         "11111111-2222-4333-8444-000000000004"},
    };
    // Fatal on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(nvme.table.partitions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const PartitionEntry& e = nvme.table.partitions[i];
        EXPECT_EQ(e.number, windows[i].number);
        EXPECT_EQ(e.kind, windows[i].kind);
        EXPECT_EQ(e.name, windows[i].name);
        EXPECT_EQ(e.offset_bytes, windows[i].start * 512);
        EXPECT_EQ(e.length_bytes, windows[i].sectors * 512);
        EXPECT_EQ(e.entry_style, PartitionStyle::Gpt);
        // Has to be fatal too, since the next line dereferences the optional.
        ASSERT_TRUE(e.guid);
        EXPECT_EQ(guid_text(*e.guid), windows[i].guid);
    }

    const DiskIdentity& sata = disks[1];
    EXPECT_EQ(sata.model, "ATA Corsa HD 160");
    EXPECT_EQ(sata.serial, "WX41A8C91234");
    EXPECT_EQ(bus_name(sata.bus), "SATA");
    EXPECT_EQ(sata.size_bytes, 160 * MiB);
    EXPECT_EQ(sata.physical_sector_bytes, 4096u);  // 512e
    EXPECT_EQ(describe(sata.table), "MBR (signature 1A2B3C4D)");
    // Whole entries are compared here, so a name or GUID that turned up on an MBR partition would
    // fail the test as well.
    const std::vector<PartitionEntry> bios = {
        {1, "NTFS / exFAT", {}, 2048 * 512, 102400 * 512, PartitionStyle::Mbr, {}, false},
        {2, "NTFS / exFAT", {}, 104448 * 512, 196608 * 512, PartitionStyle::Mbr, {}, false},
    };
    EXPECT_EQ(sata.table.partitions, bios);

    const DiskIdentity& stick = disks[2];
    EXPECT_EQ(stick.model, "Generic Flash Disk");
    EXPECT_EQ(stick.serial, std::nullopt);  // only blanks
    EXPECT_EQ(bus_name(stick.bus), "USB");
    EXPECT_TRUE(stick.removable);
    EXPECT_EQ(stick.size_bytes, 64 * MiB);
    EXPECT_EQ(describe(stick.table), "RAW (not initialised)");

    const DiskIdentity& four_k = disks[3];
    EXPECT_EQ(four_k.model, "KORVA FK4096");
    EXPECT_EQ(four_k.logical_sector_bytes, 4096u);
    EXPECT_EQ(four_k.physical_sector_bytes, 4096u);
    EXPECT_EQ(four_k.size_bytes, 352 * MiB);
    ASSERT_EQ(four_k.table.partitions.size(), 3u);
    // Offsets on this disk count in its own 4096-byte sectors: 256 * 4096 is 1 MiB, where 512-byte
    // sectors would give 128 KiB.
    EXPECT_EQ(four_k.table.partitions[0].offset_bytes, 256u * 4096);
    EXPECT_EQ(four_k.table.partitions[0].length_bytes, 66560u * 4096);
    EXPECT_EQ(four_k.table.partitions[2].kind, "Basic data");

    const DiskIdentity& logical = disks[4];
    EXPECT_EQ(logical.number, 4u);
    EXPECT_EQ(logical.model, "Logical Test Disk");
    std::vector<std::pair<std::uint32_t, std::string>> numbered;
    for (const auto& e : logical.table.partitions)
        numbered.emplace_back(e.number, e.kind);
    // Extended entries stay in the list with number 0 and use up no number, so the other
    // partitions count from 1 to 4 straight past them.
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {1, "FAT32 (LBA)"}, {0, "Extended"}, {2, "MBR type 0x1C"},
        {3, "Linux"},       {0, "Extended"}, {4, "NTFS / exFAT"}};
    EXPECT_EQ(numbered, expected);
}

// query_disk hands back the disk's number with the system's error, whereas list_disks drops both
// of these disks without a word.
TEST_F(FixtureMachine, OpenFailures) {
    auto missing = query_disk(5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().number, 5u);
    EXPECT_EQ(missing.error().error.code, 0x80070002u);
    auto locked = query_disk(6);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().number, 6u);
    EXPECT_EQ(locked.error().error.message(), "Access is denied. (0x80070005)");
}

TEST(DiskIdentity, SilentDevicesAndNumbering) {
    // The description leaves queries unanswered disk by disk: disk 0 answers only the alignment,
    // disk 2 none of the four. Disk 128 lies one past highest_listed_disk.
    testing::DescribedMachine m(R"("disks": [
        {"number": 0, "image": "a.img", "bus": 127, "physical_sector": 0,
         "unanswered": ["descriptor", "layout", "geometry"]},
        {"number": 2, "image": "b.img",
         "unanswered": ["descriptor", "alignment", "layout", "geometry"]},
        {"number": 127, "image": "b.img", "bus": 0, "vendor": "V", "offline": true,
         "path_of": 2},
        {"number": 128, "image": "b.img", "path_of": 2}
    ])");
    m.disk("a.img", 512, 64);
    m.disk("b.img", 512, 64);
    auto host = m.start();
    const auto disks = list_disks();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].number, 0u);
    EXPECT_EQ(disks[1].number, 2u);
    EXPECT_EQ(disks[2].number, 127u);
    // Only the alignment answered: a physical size of 0 reads as the logical one.
    EXPECT_EQ(disks[0].logical_sector_bytes, 512u);
    EXPECT_EQ(disks[0].physical_sector_bytes, 512u);
    // The description gives disk 0 bus 127, but its descriptor goes unanswered, so the card keeps
    // the default bus.
    EXPECT_EQ(bus_name(disks[0].bus), "Unknown (0x0)");
    // A card on which only the number, the path and the attributes were filled in. Comparing whole
    // cards also shows that table_error stays empty: a device that does not answer layout queries
    // counts as having no table, not as a failed reading.
    DiskIdentity silent;
    silent.number = 2;
    silent.path = R"(\\.\PhysicalDrive2)";
    // Zero is an answer and differs from an empty optional, which would mean that the attributes
    // could not be read.
    silent.attributes = 0;  // online and writable
    EXPECT_EQ(disks[1], silent);
    EXPECT_EQ(bus_name(disks[2].bus), "Unknown (0x0)");
    EXPECT_EQ(disks[2].model, "V");
    EXPECT_TRUE(query_disk(128));  // exists, but beyond what list_disks tries

    EXPECT_TRUE(is_offline(127));
    EXPECT_FALSE(is_read_only(127));
    // Disk 0 exists and disk 1 does not, yet both give false; only disk_attributes_of could tell
    // them apart.
    EXPECT_FALSE(is_offline(0));
    EXPECT_FALSE(is_offline(1));  // missing: false
}

TEST(DiskIdentity, ADescriptorLargerThanTheFirstBufferIsAskedForAgainWhole) {
    // The two strings take 1400 characters, more than the 1024 bytes query_property asks for at
    // first. The full texts can reach the card only through its second request, made at the size
    // named in the descriptor's header.
    const std::string product(700, 'P');
    const std::string serial(700, 'S');
    testing::DescribedMachine m(R"("disks": [{"number": 0, "image": "a.img", "product": ")" +
                                product + R"(", "serial": ")" + serial + R"("}])");
    m.disk("a.img", 512, 64);
    auto host = m.start();
    auto card = query_disk(0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->model, product);
    EXPECT_EQ(card->serial, serial);
}

}  // namespace
}  // namespace kd
