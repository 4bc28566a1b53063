/*
 * Exercises the sparse VMDK writer and reader from both ends: an image is written through
 * `created->sink`, its raw bytes are compared with the expected layout, and the file is then
 * reopened with `open_sparse_vmdk` and read back. The writer's grain tables reach the file in
 * `finish()`, so tests that expect data from the reader call it first. Refusal tests start from a
 * finished 1 MiB image and overwrite a few bytes of it, or its whole descriptor. Stream-optimised
 * input is built by hand in `stream_vmdk`, so that markers, sizes and deflate data can disagree
 * with one another.
 */
#include "core/vmdk/vmdk_sparse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/image/endian.h"
#include "core/vmdk/vmdk_layout.h"
#include "tests/support/deflated.h"
#include "tests/support/image_fixture.h"
#include "tests/support/tool_run.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kd {
namespace {

using test::bytes_of;
using test::read_native_range;
using test::write_native_file;

constexpr std::uint64_t mib = 1024 * 1024;

// The numbers follow from 512-byte sectors. 1 MiB is 2048 sectors, or 16 grains of 128, which fit
// one table of 512 four-byte entries, 4 sectors long. The header takes sector 0, the descriptor 1
// to 20, the redundant directory 21 and its table 22 to 25, then the primary directory 26 and its
// table 27 to 30. Sector 31 is rounded up to the next grain boundary, 128, where the grains begin.
// Later tests patch and read these sectors by number.
TEST(VmdkLayout, OneMebibyteDisk) {
    const auto l = vmdk_layout(mib);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->grains, 16u);
    EXPECT_EQ(l->tables, 1u);
    EXPECT_EQ(l->directory_sectors, 1u);
    EXPECT_EQ(l->redundant_tables_sector, 22u);
    EXPECT_EQ(l->directory_sector, 26u);
    EXPECT_EQ(l->tables_sector, 27u);
    EXPECT_EQ(l->overhead_sectors, 128u);
}

// The limit is a sector count that fits 32 bits. 2 TiB is 2^32 sectors, one more than 0xFFFFFFFF,
// so taking away 512 bytes makes it fit. That disk has 2^25 grains, hence 65,536 tables of 512
// entries, and a directory of 65,536 * 4 bytes fills 512 sectors.
TEST(VmdkLayout, TwoTebibytesIsOneSectorTooMany) {
    EXPECT_FALSE(vmdk_layout(2ull << 40));
    const auto l = vmdk_layout((2ull << 40) - 512);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->capacity_sectors, 0xFFFFFFFFu);
    EXPECT_EQ(l->tables, 65536u);
    EXPECT_EQ(l->directory_sectors, 512u);
}

class VmdkSparseTest : public test::ImageFileTest {};

// The size has to be checked before the file is created, or a refusal would leave an empty or
// partial file behind.
TEST_F(VmdkSparseTest, ATooLargeDiskIsRefusedWithoutAFile) {
    auto created = create_sparse_vmdk(file("big.vmdk"), 2ull << 40, 512);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              "a 2199023255552-byte disk needs more grains than a monolithicSparse VMDK can "
              "address.");
    EXPECT_FALSE(std::filesystem::exists(file("big.vmdk")));
}

TEST_F(VmdkSparseTest, AllocatesAZeroFilledGrainOnItsFirstWriteOnly) {
    const auto path = file("disk.vmdk");
    auto created = create_sparse_vmdk(path, mib, 512);
    ASSERT_TRUE(created) << created.error().message;
    // Before the first write the file is just its overhead: 128 sectors of 512 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 65536u);
    // One header sector followed by the 20 sectors (10,240 bytes) reserved for the descriptor.
    const auto head = read_native_range(path, 0, 512 + 10240);
    EXPECT_EQ(load_le<std::uint32_t>(head.data()), 0x564D444Bu);
    EXPECT_EQ(load_le<std::uint64_t>(head.data() + 12), 2048u);  // capacity
    EXPECT_EQ(load_le<std::uint64_t>(head.data() + 56), 26u);    // gdOffset
    EXPECT_EQ(load_le<std::uint64_t>(head.data() + 64), 128u);   // overHead
    const std::string descriptor(reinterpret_cast<const char*>(head.data() + 512), 10240);
    EXPECT_TRUE(descriptor.starts_with("# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"));
    EXPECT_NE(descriptor.find("RW 2048 SPARSE \"disk.vmdk\"\n"), std::string::npos);
    EXPECT_NE(descriptor.find("ddb.geometry.cylinders = \"1\"\n"), std::string::npos);

    std::vector<std::byte> data(512, std::byte{0x5A});
    // The write starts 100 bytes into disk grain 1. As the first grain written, it is placed right
    // after the overhead, at file byte 65536, so the disk and file offsets are equal here only by
    // coincidence. The file grows by a whole grain although 512 bytes were given, and the bytes
    // around the data must be zeros.
    ASSERT_TRUE(created->sink->write_at(65536 + 100, data));
    EXPECT_EQ(std::filesystem::file_size(path), 2u * 65536);
    const auto grain = read_native_range(path, 65536, 65536);
    EXPECT_EQ(std::vector(grain.begin(), grain.begin() + 100), std::vector<std::byte>(100));
    EXPECT_EQ(std::vector(grain.begin() + 100, grain.begin() + 612), data);
    EXPECT_EQ(std::vector(grain.begin() + 612, grain.end()), std::vector<std::byte>(65536 - 612));

    ASSERT_TRUE(created->sink->write_at(65536 + 4096, data));  // the same grain
    EXPECT_EQ(std::filesystem::file_size(path), 2u * 65536);
    std::vector<std::byte> back(1024);
    // The read starts 256 bytes before the data and crosses a grain boundary: 156 bytes come from
    // grain 0, which was never allocated, and 100 from the zero-filled start of grain 1. The sink
    // has to answer this before `finish()`, while the tables are not yet in the file.
    ASSERT_TRUE(created->sink->read_at(65536 + 100 - 256, back));
    EXPECT_EQ(std::vector(back.begin(), back.begin() + 256), std::vector<std::byte>(256));
    EXPECT_EQ(std::vector(back.begin() + 256, back.begin() + 768), data);
}

TEST_F(VmdkSparseTest, FinishWritesBothIndexesAndTheReaderSeesWhatWasWritten) {
    const auto path = file("disk.vmdk");
    // The odd sector makes the last grain partial: 3 MiB + 512 bytes is 48 full grains and a 49th
    // that holds one sector of the disk.
    auto created = create_sparse_vmdk(path, 3 * mib + 512, 512);
    ASSERT_TRUE(created);
    // Written out of order: the second grain of the disk gets the first place in the file.
    std::vector<std::byte> a(3 * 65536, std::byte{0xA1}), b(612, std::byte{0xB2});
    // This covers grains 1 to 3. The next write, 612 bytes from 100 bytes before the 3 MiB mark,
    // touches grains 47 and 48.
    ASSERT_TRUE(created->sink->write_at(65536, a));
    ASSERT_TRUE(created->sink->write_at(3 * mib - 100, b));  // ends in the last, partial grain
    ASSERT_TRUE(created->sink->finish());

    // Before it opens, both copies agree: directories at 21 and 26 point at their tables.
    const auto redundant = read_native_range(path, 21 * 512, 4);
    const auto primary = read_native_range(path, 26 * 512, 4);
    EXPECT_EQ(load_le<std::uint32_t>(redundant.data()), 22u);
    EXPECT_EQ(load_le<std::uint32_t>(primary.data()), 27u);
    EXPECT_EQ(read_native_range(path, 22 * 512, 4 * 512),
              read_native_range(path, 27 * 512, 4 * 512));
    // Entry 1 of the primary table belongs to disk grain 1. It holds 128, the first sector after
    // the overhead, because that grain was written first.
    EXPECT_EQ(load_le<std::uint32_t>(read_native_range(path, 27 * 512 + 4, 4).data()), 128u);

    auto source = open_sparse_vmdk(path);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ((*source)->size(), 3 * mib + 512);
    std::vector<std::byte> whole(3 * mib + 512);
    ASSERT_TRUE((*source)->read_at(0, whole));
    std::vector<std::byte> expected(3 * mib + 512);
    std::copy(a.begin(), a.end(), expected.begin() + 65536);
    std::copy(b.begin(), b.end(), expected.begin() + 3 * mib - 100);
    EXPECT_EQ(whole, expected);
    auto ranges = (*source)->allocated_ranges();
    ASSERT_TRUE(ranges && ranges->has_value());
    // Ranges are pairs of start and end, on grain boundaries rather than the bytes written, with
    // neighbouring grains merged. Grains 1 to 3 give 65536 to 4 * 65536. Grains 47 and 48 give one
    // range whose end is cut to the disk size, since the last grain reaches past it.
    EXPECT_EQ(**ranges,
              (std::vector<ByteRange>{{65536, 4 * 65536}, {3 * mib - 65536, 3 * mib + 512}}));
}

// A large disk with little data: the directory lists only the tables that hold a grain, and
// a reader keeps only those, also when another writer listed every table (qemu-img does).
TEST_F(VmdkSparseTest, OnlyTablesThatHoldAGrainAreListedAndHeld) {
    constexpr std::uint64_t tib = 1024 * 1024 * mib;
    const auto ours = file("ours.vmdk");
    auto created = create_sparse_vmdk(ours, tib, 512);
    ASSERT_TRUE(created);
    // A table covers 512 grains of 64 KiB, or 32 MiB, so a 1 TiB disk has 32,768 tables. This 1
    // MiB starts exactly on a table boundary and fills 16 entries of a single table, which is why
    // one listed table is expected in both directories.
    ASSERT_TRUE(created->sink->write_at(tib / 2, std::vector<std::byte>(mib, std::byte{7})));
    ASSERT_TRUE(created->sink->finish());
    const auto layout = vmdk_layout(tib);
    ASSERT_TRUE(layout);
    for (const std::uint64_t directory :
         {vmdk_redundant_directory_sector, layout->directory_sector}) {
        const auto entries = read_native_range(ours, directory * 512, layout->tables * 4);
        std::size_t listed = 0;
        for (std::uint64_t j = 0; j < layout->tables; ++j)
            listed += load_le<std::uint32_t>(entries.data() + 4 * j) != 0;
        EXPECT_EQ(listed, 1u) << directory;
    }
    auto reopened = open_sparse_vmdk(ours);
    ASSERT_TRUE(reopened) << reopened.error().message;
    std::vector<std::byte> back(mib);
    ASSERT_TRUE((*reopened)->read_at(tib / 2, back));
    EXPECT_EQ(back, std::vector<std::byte>(mib, std::byte{7}));

    const auto listed_all = file("qemu.vmdk");
    const auto made = test::run_tool({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                                      "subformat=monolithicSparse", listed_all, "1T"});
    ASSERT_EQ(made.status, 0) << made.output;
#if defined(__SANITIZE_ADDRESS__)
    // 16M grain-table entries of zeros would be 64 MiB.
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    auto opened = open_sparse_vmdk(listed_all);
    ASSERT_TRUE(opened) << opened.error().message;
    // Measured while `opened` is still alive, so that the index the reader keeps is counted, not
    // just what it needed while opening.
    EXPECT_LT(__sanitizer_get_current_allocated_bytes() - before, 4 * mib);
#else
    // Reached after the checks above have run. In a build without the sanitizer the test is
    // reported as skipped, but a failure in the earlier part still counts.
    GTEST_SKIP() << "held memory is measured through the address sanitizer's allocator";
#endif
}

TEST_F(VmdkSparseTest, AnUnfinishedImageReadsAsZeros) {
    const auto path = file("disk.vmdk");
    auto created = create_sparse_vmdk(path, mib, 512);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->sink->write_at(0, std::vector<std::byte>(65536, std::byte{1})));
    // The sink is still open and `finish()` has not run. The grain's data has been written, but no
    // table in the file points at it, so the image opens without error and reports nothing
    // allocated.
    auto source = open_sparse_vmdk(path);
    ASSERT_TRUE(source);
    auto ranges = (*source)->allocated_ranges();
    ASSERT_TRUE(ranges && ranges->has_value());
    EXPECT_TRUE((*ranges)->empty());
}

std::vector<std::byte> le32(std::uint32_t v) {
    std::vector<std::byte> b(4);
    store_le(b.data(), v);
    return b;
}
std::vector<std::byte> le64(std::uint64_t v) {
    std::vector<std::byte> b(8);
    store_le(b.data(), v);
    return b;
}

TEST_F(VmdkSparseTest, RefusesDamagedHeadersAndTablesInOrder) {
    // A finished 1 MiB image with its first grain at sector 128: file of 131,072 bytes.
    struct Case {
        const char* name;
        // Byte position in the file at which `bytes` replaces what the writer put there.
        std::uint64_t offset;
        std::vector<std::byte> bytes;
        std::string message;  // {} is the path
    };
    // Messages about positions name the end of the structure, not its start. A descriptor at
    // sector 250 with its 20 sectors ends at 270 * 512 = 138240. A directory at sector 256 with
    // one 4-byte entry ends at 131076. A table at sector 255 ends at 130560 + 2048 = 132608, and a
    // grain at sector 129 ends at 66048 + 65536 = 131584. The capacity case asks for one grain
    // more than 16,777,216, the number a 1 TiB disk needs, which the reader still accepts.
    const std::vector<Case> cases = {
        {"magic", 0, bytes_of("# Di"),
         "{} does not begin with the VMware sparse magic (found [23, 20, 44, 69]). A text "
         "descriptor pointing at flat extents is a valid VMDK but is not read by this version."},
        {"version 4", 4, le32(4),
         "header field version is 4, which is not a sparse VMDK version this tool reads (1 to 3 "
         "are)."},
        {"version 0", 4, le32(0),
         "header field version is 0, which is not a sparse VMDK version this tool reads (1 to 3 "
         "are)."},
        {"line endings", 75, bytes_of("\n"),
         "{}'s line-ending detection bytes are wrong, which means the file was copied in text mode "
         "somewhere along the way. Its contents cannot be trusted; transfer it again in binary "
         "mode."},
        {"compressed without markers", 8, le32(0x10003),
         "this VMDK uses compression algorithm 0; only deflate (1), in a stream-optimised image, "
         "is read."},
        {"compression",
         77,
         {std::byte{1}, std::byte{0}},
         "this VMDK uses compression algorithm 1; only deflate (1), in a stream-optimised image, "
         "is read."},
        {"gd at end, not a stream", 56, le64(~0ull),
         "header field gdOffset is 18446744073709551615, which overflows when converted to "
         "bytes."},
        {"descriptor overflow", 28, le64(1ull << 55),
         "header field descriptorOffset is 36028797018963968, which overflows when converted to "
         "bytes."},
        {"descriptor beyond", 28, le64(250),
         "the embedded descriptor points at byte 138240 of a 131072-byte file. The image is "
         "truncated or corrupt."},
        {"grain 96", 20, le64(96),
         "header field grainSize is 96, which must be a non-zero power of two."},
        {"grain 0", 20, le64(0),
         "header field grainSize is 0, which must be a non-zero power of two."},
        {"grain 4", 20, le64(4),
         "header field grainSize is 4, which is outside the range of grain sizes this tool reads."},
        {"capacity overflow", 12, le64(1ull << 55),
         "header field capacity is 36028797018963968, which overflows when converted to bytes."},
        {"capacity 0", 12, le64(0),
         "header field capacity is 0, which would make this an image of a disk with no sectors."},
        {"capacity grains", 12, le64((16'777'216ull + 1) * 128),
         "header field capacity is 2147483776, which would need a grain table larger than this "
         "tool will allocate."},
        {"table size", 44, le32(0),
         "header field numGTEsPerGT is 0, which is not a grain-table size this tool reads."},
        {"gd overflow", 56, le64(1ull << 55),
         "header field gdOffset is 36028797018963968, which overflows when converted to bytes."},
        {"gd zero", 56, le64(0),
         "the grain directory points at byte 4 of a 131072-byte file. The image is truncated or "
         "corrupt."},
        {"gd beyond", 56, le64(256),
         "the grain directory points at byte 131076 of a 131072-byte file. The image is truncated "
         "or corrupt."},
        {"table beyond", 26 * 512, le32(255),
         "a grain table points at byte 132608 of a 131072-byte file. The image is truncated or "
         "corrupt."},
        {"grain beyond", 27 * 512, le32(129),
         "a grain points at byte 131584 of a 131072-byte file. The image is truncated or corrupt."},
    };
    for (const auto& c : cases) {
        const auto path = file(std::string(c.name) + ".vmdk");
        {
            // The inner scope destroys the sink before the file is patched, so nothing it still
            // does on closing can overwrite the damage.
            auto created = create_sparse_vmdk(path, mib, 512);
            ASSERT_TRUE(created);
            ASSERT_TRUE(created->sink->write_at(0, std::vector<std::byte>(65536, std::byte{1})));
            ASSERT_TRUE(created->sink->finish());
        }
        write_native_file(path, c.offset, c.bytes);
        auto opened = open_sparse_vmdk(path);
        ASSERT_FALSE(opened) << c.name;
        // The expected text is chosen at run time, hence `fmt::runtime`. Messages without a `{}`
        // simply ignore the path argument.
        EXPECT_EQ(opened.error().message, fmt::format(fmt::runtime(c.message), path)) << c.name;
    }
}

TEST_F(VmdkSparseTest, AGrainTableEntryOfOneReadsAsZeros) {
    const auto path = file("disk.vmdk");
    {
        auto created = create_sparse_vmdk(path, mib, 512);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->sink->write_at(0, std::vector<std::byte>(65536, std::byte{1})));
        ASSERT_TRUE(created->sink->finish());
    }
    // The first entry of the primary table pointed at sector 128. Taken as a position, 1 would
    // mean the sector where the descriptor starts, so the reader must treat it as a mark for a
    // zero grain. The buffer is filled with 9 beforehand, so bytes that `read_at` failed to set
    // would show.
    write_native_file(path, 27 * 512, le32(1));
    auto source = open_sparse_vmdk(path);
    ASSERT_TRUE(source) << source.error().message;
    std::vector<std::byte> back(65536, std::byte{9});
    ASSERT_TRUE((*source)->read_at(0, back));
    EXPECT_EQ(back, std::vector<std::byte>(65536));
}

// A finished 1 MiB image whose embedded descriptor (sector 1, 20 sectors) is replaced by `text`.
std::string image_with_descriptor(const std::string& path, const std::string& text) {
    // `EXPECT_` is used throughout because the `ASSERT_` macros return without a value and do not
    // compile in a function that returns a string.
    auto created = create_sparse_vmdk(path, mib, 512);
    EXPECT_TRUE(created);
    EXPECT_TRUE(created->sink->write_at(0, std::vector<std::byte>(512, std::byte{1})));
    EXPECT_TRUE(created->sink->finish());
    // The whole area is replaced, not just the length of `text`, so that no line of the original
    // descriptor survives behind a shorter one. The rest is zeros, and text beyond 10,240 bytes is
    // cut off.
    std::vector<std::byte> area(20 * 512);
    std::memcpy(area.data(), text.data(), std::min(text.size(), area.size()));
    write_native_file(path, 512, area);
    return path;
}

TEST_F(VmdkSparseTest, ADeltaAgainstAParentIsRefusedRatherThanReadAsZeros) {
    const std::string head = "# Disk DescriptorFile\nversion=1\nCID=883b91b9\n";
    const std::string tail = "createType=\"monolithicSparse\"\nRW 2048 SPARSE \"child.vmdk\"\n";
    // Either sign of a parent is enough for a refusal. A hint supplies the name in the message,
    // and without one the parentCID is quoted. The third case has the "no parent" CID but still
    // names a file, so it is refused too, and the control bytes 0x1b and 0x07 in that name must
    // appear escaped in the message.
    const std::pair<std::string, std::string> cases[] = {
        {head + "parentCID=d37e454f\n" + tail + "parentFileNameHint=\"base.vmdk\"\n",
         "this VMDK is a delta against base.vmdk, so it is not self-contained. Merge the chain in "
         "VMware first."},
        {head + "parentCID=d37e454f\n" + tail,
         "this VMDK is a delta against a parent disk (parentCID d37e454f), so it is not "
         "self-contained. Merge the chain in VMware first."},
        {head + "parentCID=ffffffff\n" + tail + "parentFileNameHint=\"\x1b]0;x\x07..\\b.vmdk\"\n",
         "this VMDK is a delta against \\x1b]0;x\\x07..\\b.vmdk, so it is not self-contained. "
         "Merge the chain in VMware first."},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto path =
            image_with_descriptor(file(fmt::format("child{}.vmdk", i)), cases[i].first);
        auto opened = open_sparse_vmdk(path);
        ASSERT_FALSE(opened) << i;
        EXPECT_EQ(opened.error().message, cases[i].second) << i;
    }
    // A disk without a parent says parentCID=ffffffff, in either case.
    const auto path =
        image_with_descriptor(file("base.vmdk"), head + "parentCID=FFFFFFFF\n" + tail);
    EXPECT_TRUE(open_sparse_vmdk(path));
}

TEST_F(VmdkSparseTest, TheEmbeddedDescriptorTellsWhetherTheFileIsAWholeDisk) {
    struct Case {
        const char* name;
        std::string text;  // empty: the image as written
        bool part;
        std::uint64_t disk_bytes;
        std::string create_type;
    };
    // The header says 2048 sectors in each case, so the differences come from the descriptor. With
    // none to be found, the file counts as a part and the size falls back to the header's 1 MiB.
    // The split descriptor lists two extents of 2048 sectors, which makes a 2 MiB disk and a part
    // of it.
    const std::vector<Case> cases = {
        {"own", "", false, mib, "monolithicSparse"},
        {"bare extent", std::string(), true, mib, ""},
        {"split",
         "# Disk DescriptorFile\ncreateType=\"twoGbMaxExtentSparse\"\n"
         "RW 2048 SPARSE \"d-s001.vmdk\"\nRW 2048 SPARSE \"d-s002.vmdk\"\n",
         true, 2 * mib, "twoGbMaxExtentSparse"},
    };
    for (const auto& c : cases) {
        const auto path = file(std::string(c.name) + ".vmdk");
        // The case is picked by its name, not by its text: "own" keeps the descriptor the writer
        // made, while the others have theirs overwritten with `c.text`.
        if (std::string_view(c.name) == "own") {
            auto created = create_sparse_vmdk(path, mib, 512);
            ASSERT_TRUE(created);
            ASSERT_TRUE(created->sink->finish());
        } else {
            image_with_descriptor(path, c.text);
        }
        auto facts = read_sparse_vmdk_facts(path);
        ASSERT_TRUE(facts) << c.name << ": " << facts.error().message;
        EXPECT_EQ(facts->capacity_sectors, 2048u) << c.name;
        EXPECT_EQ(facts->is_part_of_larger_disk(), c.part) << c.name;
        EXPECT_EQ(facts->disk_bytes(), c.disk_bytes) << c.name;
        EXPECT_EQ(facts->descriptor ? facts->descriptor->create_type : "", c.create_type) << c.name;
        // A part of a disk still reads as what it holds.
        EXPECT_TRUE(open_sparse_vmdk(path)) << c.name;
    }
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

// A stream-optimised disk of `capacity` sectors written front to back: the header (gdOffset
// GD_AT_END), one grain marker and its stream at sector 2, the grain table at sector 200, the
// directory at 210, then the footer marker, the footer and the end-of-stream marker.
struct StreamGrain {
    std::uint64_t grain = 0;          // where the table places it
    std::uint64_t marked_sector = 0;  // what its marker says
    // Compressed bytes, copied unchanged to just after the 12-byte marker.
    std::vector<std::byte> stream;
    std::optional<std::uint32_t> declared;  // the marker's size; the stream's when absent
};
// Sizes are not checked. The stream starts at byte 1036 and must end before the table at byte
// 102400, or the entry written afterwards lands inside it. `grain` must be below 512, because
// there is a single table.
std::vector<std::byte> stream_vmdk(std::uint64_t capacity, const StreamGrain& g) {
    // What is not set below stays zero and has a meaning: the other table entries are unallocated
    // grains, and the last sector, 213, is the end-of-stream marker.
    std::vector<std::byte> f(214 * 512);
    std::vector<std::byte> h(512);
    store_le<std::uint32_t>(h.data(), vmdk_magic);
    store_le<std::uint32_t>(h.data() + 4, 3);
    // Bit 16 says the grains are compressed and bit 17 that markers precede them. The refusal test
    // above sets the first without the second and expects an error.
    store_le<std::uint32_t>(h.data() + 8, 0x30001);
    store_le<std::uint64_t>(h.data() + 12, capacity);
    store_le<std::uint64_t>(h.data() + 20, 128);
    store_le<std::uint32_t>(h.data() + 44, 512);
    store_le<std::uint64_t>(h.data() + 56, vmdk_gd_at_end);
    store_le<std::uint64_t>(h.data() + 64, 128);
    const char newline[] = {0x0A, 0x20, 0x0D, 0x0A};
    // The same four bytes that the "line endings" case damages. They reveal a copy made in text
    // mode, so the reader wants them exact.
    std::memcpy(h.data() + 73, newline, 4);
    store_le<std::uint16_t>(h.data() + 77, 1);
    std::ranges::copy(h, f.begin());
    // A grain marker is an 8-byte disk sector and a 4-byte data size, with the compressed data
    // directly behind it.
    store_le<std::uint64_t>(f.data() + 2 * 512, g.marked_sector);
    store_le<std::uint32_t>(f.data() + 2 * 512 + 8,
                            g.declared.value_or(static_cast<std::uint32_t>(g.stream.size())));
    std::ranges::copy(g.stream, f.begin() + 2 * 512 + 12);
    // The table entry points at the marker, not at the data. Sector 2 is byte 1024, the position
    // the read errors quote.
    store_le<std::uint32_t>(f.data() + 200 * 512 + 4 * g.grain, 2);
    store_le<std::uint32_t>(f.data() + 210 * 512, 200);
    // The footer marker has another shape: a count of the sectors that follow (1), a size of zero,
    // and the type at byte 12. The zero size is what tells it from a grain marker.
    store_le<std::uint64_t>(f.data() + 211 * 512, 1);
    store_le<std::uint32_t>(f.data() + 211 * 512 + 12, vmdk_marker_footer);
    // The footer is the header again with the real directory sector in place of the "at end"
    // value. The first copy was already placed in the file and keeps that value, which sends the
    // reader to the footer.
    store_le<std::uint64_t>(h.data() + 56, 210);
    std::ranges::copy(h, f.begin() + 212 * 512);
    return f;
}

TEST_F(VmdkSparseTest, StreamOptimisedGrainsAreInflatedAndDamagedOnesAreReadErrors) {
    std::vector<std::byte> grain(65536);
    for (std::size_t i = 0; i < grain.size(); ++i)
        grain[i] = static_cast<std::byte>(i * 7 % 13);
    const auto packed = test::deflated_zlib(grain);
    auto garbled = packed;
    // The first and last 20 bytes are kept, so the zlib header and the checksum stay intact and
    // the error has to come from the deflate data between them.
    for (std::size_t i = 20; i < packed.size() - 20; ++i)
        garbled[i] = ~garbled[i];
    const std::vector<std::byte> tail(grain.begin(), grain.begin() + 512);
    struct Case {
        const char* name;
        std::uint64_t capacity;
        StreamGrain g;
        const char* error;  // after "the compressed grain at byte 1024 of the image file "
    };
    // A capacity of 2049 sectors leaves grain 16, starting at sector 16 * 128 = 2048, with one
    // sector of the disk. Its stream may inflate to those 512 bytes or to a whole grain, but the
    // same 512 bytes are an error for grain 1, which lies fully inside the disk. In the last case
    // the declared size is added to the start of the data: 1036 + 200,000 = 201036.
    const std::vector<Case> cases = {
        {"grain 1", 2048, {1, 128, packed, {}}, nullptr},
        {"the short last grain", 2049, {16, 2048, test::deflated_zlib(tail), {}}, nullptr},
        {"a whole last grain", 2049, {16, 2048, packed, {}}, nullptr},
        {"garbled", 2048, {1, 128, garbled, {}}, "is not a valid deflate stream"},
        {"marked for another grain", 2048, {1, 256, packed, {}},
         "is marked as sector 256, not sector 128"},
        {"half a grain", 2048, {1, 128, test::deflated_zlib(tail), {}},
         "inflates to 512 bytes, not 65536"},
        {"past the file", 2048, {1, 128, packed, 200'000}, "runs to byte 201036 of a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(std::string(c.name) + ".vmdk");
        write_native_file(path, 0, stream_vmdk(c.capacity, c.g));
        // Opening succeeds for the damaged cases too, because the reader looks at a grain's marker
        // and data only when it is read. The errors are therefore expected from `read_at`.
        auto source = open_sparse_vmdk(path);
        ASSERT_TRUE(source) << source.error().message;
        EXPECT_TRUE((*source)->compressed());
        std::vector<std::byte> back(c.capacity * 512);
        auto read = (*source)->read_at(0, back);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message();
            const std::uint64_t at = c.g.grain * 65536;
            // Cuts the comparison to the part of the grain that lies on the disk: for grain 16 of
            // a 2049-sector disk, 1,049,088 - 1,048,576 = 512 bytes.
            const std::size_t n = std::min<std::size_t>(65536, back.size() - at);
            EXPECT_TRUE(std::equal(back.begin() + at, back.begin() + at + n, grain.begin()));
            // With the grain itself already compared, equal zero counts prove that the rest of the
            // disk reads as zeros without looking at it separately.
            EXPECT_EQ(std::count(back.begin(), back.end(), std::byte{0}),
                      std::count(grain.begin(), grain.begin() + n, std::byte{0}) +
                          static_cast<std::ptrdiff_t>(back.size() - n));
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().message().starts_with(
            fmt::format("the compressed grain at byte 1024 of the image file {}", c.error)))
            << read.error().message();
    }
    // Without its footer, a stream that put its directory at the end cannot be read.
    const auto path = file("no footer.vmdk");
    auto bytes = stream_vmdk(2048, {1, 128, packed, {}});
    // Cuts off sectors 212 and 213, the footer and the end-of-stream marker. The directory at
    // sector 210 is still there, but the header does not say where.
    bytes.resize(212 * 512);
    write_native_file(path, 0, bytes);
    auto cut = open_sparse_vmdk(path);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message,
              "this stream-optimised VMDK says its grain directory is at the end, but the file "
              "does not end with a footer. It is truncated or corrupt.");
}

}  // namespace
}  // namespace kd
