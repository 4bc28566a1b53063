#include "core/parttable/table_from_layout.h"

#include <gtest/gtest.h>

#include "core/parttable/guid_text.h"
#include "core/parttable/read_partition_table.h"
#include "tests/support/disk_bytes.h"

namespace kd {
namespace {

// DRIVE_LAYOUT_INFORMATION_EX written with literal offsets: a 48-byte header, then 144-byte
// PARTITION_INFORMATION_EX records.
class Layout {
  public:
    Layout(std::uint32_t style, std::uint32_t count) : bytes_(48 + 144 * count) {
        put32(0, style);
        put32(4, count);
    }
    void put8(std::size_t at, std::uint8_t v) { bytes_.at(at) = std::byte{v}; }
    void put32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            put8(at + i, static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void put64(std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            put8(at + i, static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void put_guid(std::size_t at, const char* text) {
        const auto g = testing::guid_bytes(text);
        std::copy(g.begin(), g.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t record(std::uint32_t i) const { return 48 + 144 * std::size_t{i}; }
    void mbr_record(std::uint32_t i, std::uint64_t offset, std::uint64_t length,
                    std::uint32_t number, std::uint8_t type) {
        const std::size_t r = record(i);
        put32(r, 0);
        put64(r + 8, offset);
        put64(r + 16, length);
        put32(r + 24, number);
        put8(r + 32, type);
    }
    void gpt_record(std::uint32_t i, std::uint64_t offset, std::uint64_t length,
                    std::uint32_t number, const char* type, const char* id, std::u16string name) {
        const std::size_t r = record(i);
        put32(r, 1);
        put64(r + 8, offset);
        put64(r + 16, length);
        put32(r + 24, number);
        put_guid(r + 32, type);
        put_guid(r + 48, id);
        for (std::size_t k = 0; k < name.size(); ++k) {
            put8(r + 72 + 2 * k, static_cast<std::uint8_t>(name[k]));
            put8(r + 73 + 2 * k, static_cast<std::uint8_t>(name[k] >> 8));
        }
    }
    std::vector<std::byte>& bytes() { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
};

TEST(TableFromLayout, MbrDropsEmptySlotsAndNamesTypesByTheDiskTable) {
    Layout l(0, 8);
    l.put32(8, 0x1A2B3C4D);
    l.mbr_record(0, 1048576, 52428800, 1, 0x07);
    // record 1 stays an empty slot (all zero)
    l.mbr_record(2, 53477376, 1048576, 2, 0x1C);
    l.mbr_record(3, 54525952, 4194304, 0, 0x0F);
    l.mbr_record(4, 55574528, 1048576, 3, 0x0C);
    l.mbr_record(5, 56623104, 0, 0, 0x05);                            // no length
    l.mbr_record(6, static_cast<std::uint64_t>(-512), 512, 4, 0x07);  // negative offset
    l.mbr_record(7, 57671680, 1048576, 5, 0x0B);
    l.put32(l.record(7), 2);  // a record of neither style
    const PartitionTable t = table_from_layout(l.bytes());
    EXPECT_EQ(describe(t), "MBR (signature 1A2B3C4D)");
    const std::vector<PartitionEntry> expected = {
        {1, "NTFS / exFAT", {}, 1048576, 52428800, PartitionStyle::Mbr, {}, false},
        {2, "MBR type 0x1C", {}, 53477376, 1048576, PartitionStyle::Mbr, {}, false},
        {0, "Extended", {}, 54525952, 4194304, PartitionStyle::Mbr, {}, false},
        {3, "FAT32 (LBA)", {}, 55574528, 1048576, PartitionStyle::Mbr, {}, false},
    };
    EXPECT_EQ(t.partitions, expected);
}

TEST(TableFromLayout, GptKeepsNamesAndUniqueGuids) {
    Layout l(1, 3);
    l.put_guid(8, "6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B");
    l.gpt_record(0, 1048576, 104857600, 1, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                 "11111111-2222-4333-8444-000000000001", u"EFI system partition");
    l.gpt_record(1, 105906176, 16777216, 2, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
                 "11111111-2222-4333-8444-000000000002", u"");
    l.gpt_record(2, 122683392, 1048576, 3, "21686148-6449-6E6F-744E-656564454649",
                 "11111111-2222-4333-8444-000000000003", std::u16string(36, u'x'));
    const PartitionTable t = table_from_layout(l.bytes());
    EXPECT_EQ(describe(t), "GPT (disk GUID 6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B)");
    ASSERT_EQ(t.partitions.size(), 3u);
    EXPECT_EQ(t.partitions[0].kind, "EFI System");
    EXPECT_EQ(t.partitions[0].name, "EFI system partition");
    EXPECT_EQ(t.partitions[0].entry_style, PartitionStyle::Gpt);
    EXPECT_EQ(guid_text(*t.partitions[0].guid), "11111111-2222-4333-8444-000000000001");
    EXPECT_FALSE(t.partitions[0].efi_system);  // a flag of the byte parser only
    EXPECT_EQ(t.partitions[1].kind, "Microsoft Reserved");
    EXPECT_EQ(t.partitions[1].name, std::nullopt);
    EXPECT_EQ(t.partitions[2].kind, "21686148-6449-6E6F-744E-656564454649");
    EXPECT_EQ(t.partitions[2].name, std::string(36, 'x'));
    EXPECT_EQ(t.partitions[2].number, 3u);
}

TEST(TableFromLayout, ShortAndUnknownAnswers) {
    Layout gpt(1, 2);
    gpt.gpt_record(0, 1048576, 1048576, 1, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                   "11111111-2222-4333-8444-000000000001", u"a");
    gpt.gpt_record(1, 2097152, 1048576, 2, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                   "11111111-2222-4333-8444-000000000002", u"b");
    auto cut = gpt.bytes();
    cut.resize(48 + 144 + 143);  // the second record runs past the answer
    EXPECT_EQ(table_from_layout(cut).partitions.size(), 1u);
    cut.resize(47);
    EXPECT_EQ(table_from_layout(cut), PartitionTable{});

    Layout raw(2, 1);
    raw.mbr_record(0, 1048576, 1048576, 1, 0x07);
    EXPECT_EQ(table_from_layout(raw.bytes()), PartitionTable{});
    Layout odd(7, 0);
    EXPECT_EQ(describe(table_from_layout(odd.bytes())), "RAW (not initialised)");
}

TEST(PartitionTypeNames, OneTablePerPath) {
    // The few places the two tables differ.
    struct Case {
        std::uint8_t type;
        const char* disk;
        const char* parsed;
    };
    const Case cases[] = {{0x01, "FAT12", "Unknown MBR type"},
                          {0x04, "FAT16", "Unknown MBR type"},
                          {0x0B, "FAT32 (CHS)", "FAT32"},
                          {0x0E, "FAT16 (LBA)", "FAT16"},
                          {0x42, "Dynamic disk (LDM)", "Unknown MBR type"},
                          {0x8E, "MBR type 0x8E", "Linux LVM"},
                          {0x00, "MBR type 0x00", "Unknown MBR type"},
                          {0xEF, "EFI System", "EFI System"}};
    for (const Case& c : cases) {
        Layout l(0, 1);
        l.mbr_record(0, 512, 512, 1, c.type);
        EXPECT_EQ(table_from_layout(l.bytes()).partitions.at(0).kind, c.disk);
        testing::DiskBytes d(512, 64);
        d.mbr(1);
        d.mbr_slot(0, c.type, 1, 10);
        const auto parsed = read_partition_table(d.source());
        if (c.type != 0) {
            EXPECT_EQ(parsed.partitions.at(0).kind, c.parsed);
        }
    }
    Layout l(1, 1);
    l.gpt_record(0, 512, 512, 1, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F",
                 "11111111-2222-4333-8444-000000000001", u"");
    EXPECT_EQ(table_from_layout(l.bytes()).partitions.at(0).kind, "Linux swap");
    testing::DiskBytes d(512, 64);
    d.gpt("6A1F3C2E-5B4D-4E8F-9A0B-1C2D3E4F5A6B", 4);
    d.gpt_entry(0, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 34, 40);
    EXPECT_EQ(read_partition_table(d.source()).partitions.at(0).kind, "Unknown GPT type");
}

}  // namespace
}  // namespace kd
