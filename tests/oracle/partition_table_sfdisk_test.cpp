// Both partition-table paths against what sfdisk reports for the fixture disks: the byte parser
// reading the image files, and the storage stack's layout as the emulated machine answers it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/parttable/guid_text.h"
#include "core/parttable/partition_type_names.h"
#include "core/parttable/read_partition_table.h"
#include "core/win/disk_identity.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/fixture_disks.h"

namespace kd {
namespace {

using nlohmann::json;

struct FixtureDisk {
    const char* image;
    std::uint32_t number;  // in machine.json
    std::uint32_t sector;
};
// The numbers must match the disks in machine.json, and the sector sizes must match sfdisk's
// reports, which ByteParser asserts.
constexpr FixtureDisk partitioned[] = {
    {"windows-gpt.img", 0, 512},
    {"bios-mbr.img", 1, 512},
    {"gpt-4kn.img", 3, 4096},
    {"mbr-logical.img", 4, 512},
};

// A report that cannot be opened leaves the text empty, and json::parse then throws, so a missing
// fixture fails the test instead of comparing nothing.
json sfdisk_report(const std::filesystem::path& folder, const std::string& image) {
    std::ifstream in(folder / (image + ".sfdisk.json"));
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("partitiontable");
}

// The partition number sfdisk gives a partition: the digits that end its node name.
std::uint32_t node_number(const std::string& node) {
    // Walks back from the end and stops at the first non-digit: "gpt-4kn.img2" gives 2, and the 4
    // in the middle is not reached. A name without final digits leaves an empty string, on which
    // stoul throws.
    std::size_t i = node.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1])))
        --i;
    return static_cast<std::uint32_t>(std::stoul(node.substr(i)));
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Matches by start offset, so the order of the entries does not matter. The pointer leads into `t`
// and is good for as long as that table lives; null means that no partition starts there.
const PartitionEntry* find_at(const PartitionTable& t, std::uint64_t offset) {
    for (const auto& e : t.partitions) {
        if (e.offset_bytes == offset) return &e;
    }
    return nullptr;
}

PartitionTable parse_image(const std::filesystem::path& path, std::uint32_t sector) {
    // A stream cannot be copied, so sharing it keeps the lambda below copyable and the file open
    // for as long as a copy of the lambda exists.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    return read_partition_table(
        SectorSource{[file](std::uint64_t offset, std::span<std::byte> buffer) -> Result<void> {
                         // A read past the end leaves the stream in a failed state, in which seekg
                         // does nothing. Clearing first lets a later read succeed after a short
                         // one.
                         file->clear();
                         file->seekg(static_cast<std::streamoff>(offset));
                         file->read(reinterpret_cast<char*>(buffer.data()),
                                    static_cast<std::streamsize>(buffer.size()));
                         // A partly filled buffer also ends up here, because read sets the fail
                         // state when it gets fewer bytes than asked for.
                         if (!*file) return fail(make_error(0x80070026, "short read"));
                         return {};
                     },
                     size, sector});
}

TEST(PartitionTablesAgreeWithSfdisk, ByteParser) {
    const auto folder = testing::fixture_disks();
    ASSERT_FALSE(folder.empty());
    for (const FixtureDisk& d : partitioned) {
        SCOPED_TRACE(d.image);
        const json report = sfdisk_report(folder, d.image);
        // Comes before the partitions because sfdisk gives start and size in sectors: at 4096
        // bytes each, a start of 256 is byte 1,048,576, at 512 it would be 131,072.
        ASSERT_EQ(report.at("sectorsize").get<std::uint32_t>(), d.sector);
        const PartitionTable t = parse_image(folder / d.image, d.sector);
        const bool gpt = report.at("label") == "gpt";
        if (gpt) {
            ASSERT_EQ(t.style, PartitionStyle::Gpt);
            EXPECT_EQ(guid_text(t.disk_guid), report.at("id").get<std::string>());
        } else {
            ASSERT_EQ(t.style, PartitionStyle::Mbr);
            // sfdisk writes the MBR signature as hexadecimal text; base 16 accepts it with or
            // without the 0x prefix.
            EXPECT_EQ(t.signature, std::stoul(report.at("id").get<std::string>(), nullptr, 16));
        }
        // Counts the partitions looked up. The loop proves that what sfdisk lists is in the table,
        // and the size check after it proves that the table holds nothing more.
        std::size_t compared = 0;
        for (const json& p : report.at("partitions")) {
            const std::uint32_t number = node_number(p.at("node"));
            // An MBR has four primary slots, so numbers from 5 up are logical partitions. They are
            // passed over before the count, or the final size check would expect them.
            if (!gpt && number > 4) continue;  // logical partitions are not followed
            ++compared;
            const PartitionEntry* e = find_at(t, p.at("start").get<std::uint64_t>() * d.sector);
            ASSERT_NE(e, nullptr) << p.dump();
            EXPECT_EQ(e->number, number);
            EXPECT_EQ(e->length_bytes, p.at("size").get<std::uint64_t>() * d.sector);
            const std::string type = p.at("type");
            if (gpt) {
                // A partition for which sfdisk reports no name must have no value here, which is
                // not the same as an empty name.
                EXPECT_EQ(e->name, p.contains("name")
                                       ? std::optional(p.at("name").get<std::string>())
                                       : std::nullopt);
                // Checked in both directions: the flag must be set on the EFI system type and
                // clear on the others.
                EXPECT_EQ(e->efi_system, type == efi_system_type);
                EXPECT_NE(e->kind, "Unknown GPT type");
            } else {
                // sfdisk gives MBR types as bare hexadecimal digits, so "c" is read as 12 before
                // the name is looked up.
                EXPECT_EQ(e->kind, parsed_mbr_type_name(
                                       static_cast<std::uint8_t>(std::stoul(type, nullptr, 16))));
            }
        }
        EXPECT_EQ(t.partitions.size(), compared);
    }
}

TEST(PartitionTablesAgreeWithSfdisk, StorageStackLayout) {
    const auto folder = testing::fixture_disks();
    ASSERT_FALSE(folder.empty());
    auto description = emulated::load_description(folder / "machine.json");
    ASSERT_TRUE(description);
    // query_disk gets just a disk number, so the emulated machine has to be installed before the
    // loop and stay in place until its end.
    sys::ScopedHost host(std::make_unique<emulated::EmulatedHost>(std::move(*description)));
    for (const FixtureDisk& d : partitioned) {
        SCOPED_TRACE(d.image);
        const json report = sfdisk_report(folder, d.image);
        auto card = query_disk(d.number);
        ASSERT_TRUE(card);
        const PartitionTable& t = card->table;
        const bool gpt = report.at("label") == "gpt";
        if (gpt) {
            ASSERT_EQ(t.style, PartitionStyle::Gpt);
            EXPECT_EQ(guid_text(t.disk_guid), report.at("id").get<std::string>());
            // The count is compared for GPT disks alone. On MBR disks the loop below still looks
            // up each partition that sfdisk lists, logical ones included, unlike the byte parser's
            // test.
            EXPECT_EQ(t.partitions.size(), report.at("partitions").size());
        } else {
            ASSERT_EQ(t.style, PartitionStyle::Mbr);
            EXPECT_EQ(t.signature, std::stoul(report.at("id").get<std::string>(), nullptr, 16));
        }
        for (const json& p : report.at("partitions")) {
            const PartitionEntry* e = find_at(t, p.at("start").get<std::uint64_t>() * d.sector);
            ASSERT_NE(e, nullptr) << p.dump();
            EXPECT_EQ(e->length_bytes, p.at("size").get<std::uint64_t>() * d.sector);
            const std::string type = p.at("type");
            if (gpt) {
                EXPECT_EQ(e->number, node_number(p.at("node")));
                // The GUIDs are compared as text, where case counts, so sfdisk's is brought to
                // upper case first.
                EXPECT_EQ(guid_text(*e->guid), upper(p.at("uuid")));
                EXPECT_EQ(e->name, p.contains("name")
                                       ? std::optional(p.at("name").get<std::string>())
                                       : std::nullopt);
                EXPECT_NE(e->kind, type);  // every fixture type has a name
            } else {
                // This path has its own naming function; the byte parser's test expects the names
                // of parsed_mbr_type_name instead.
                EXPECT_EQ(e->kind, layout_mbr_type_name(
                                       static_cast<std::uint8_t>(std::stoul(type, nullptr, 16))));
            }
        }
    }
}

}  // namespace
}  // namespace kd
