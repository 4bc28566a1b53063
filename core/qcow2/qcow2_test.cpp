/*
 * Checks the qcow2 size arithmetic, then the writer and the reader against the raw bytes of image
 * files on disk. Most image tests build a finished image with make, then read fields straight from
 * the file or overwrite a few bytes in it and open the result with open_qcow2. The expected
 * offsets rest on one cluster order: header, refcount table, refcount blocks, L1 table, L2 tables,
 * then data in order of first write. A 1 MiB image therefore has its L2 table in cluster 4 and its
 * first data cluster in cluster 5, and the patches rely on those places.
 */
#include "core/qcow2/qcow2.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/image/endian.h"
#include "core/qcow2/qcow2_layout.h"
#include "tests/support/deflated.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

using test::read_native_range;
using test::write_native_file;

// The cluster size of the images written here, so `n * kib64` below is the byte offset of file
// cluster n.
constexpr std::uint64_t kib64 = 65536;
constexpr std::uint64_t mib = 1024 * 1024;

// Qcow2 fields are big-endian. The width stored follows the type of `v`, so the buffer must be
// exactly that long for a patch to leave the neighbouring fields alone.
std::vector<std::byte> be32(std::uint32_t v) {
    std::vector<std::byte> b(4);
    store_be(b.data(), v);
    return b;
}
std::vector<std::byte> be64(std::uint64_t v) {
    std::vector<std::byte> b(8);
    store_be(b.data(), v);
    return b;
}

TEST(Qcow2Layout, OneGibibyteDisk) {
    const auto l = qcow2_layout(1ull << 30);
    ASSERT_TRUE(l);
    // 2^30 / 65,536 = 16,384 data clusters, and an L2 table maps 8,192 of them, hence two tables.
    // Metadata is then header, refcount table, one refcount block, L1 and two L2 tables: six
    // clusters, with L1 in cluster 3 and the L2 tables from cluster 4.
    EXPECT_EQ(l->data_clusters, 16384u);
    EXPECT_EQ(l->l2_tables, 2u);
    EXPECT_EQ(l->refcount_blocks, 1u);
    EXPECT_EQ(l->metadata_clusters, 6u);
    EXPECT_EQ(l->l1_cluster(), 3u);
    EXPECT_EQ(l->first_l2_cluster(), 4u);
}

TEST(Qcow2Layout, TheRefcountBlocksCountThemselves) {
    // 32,760 data clusters, 4 L2 tables, 3 more clusters and the refcount block itself fill one
    // block exactly; one more data cluster needs a second block.
    EXPECT_EQ(qcow2_layout(32'760ull * kib64)->refcount_blocks, 1u);
    // 32,761 + 4 + 3 + 1 = 32,769 clusters, one above the 32,768 two-byte counts that fit in a 64
    // KiB block.
    EXPECT_EQ(qcow2_layout(32'761ull * kib64)->refcount_blocks, 2u);
    EXPECT_TRUE(qcow2_layout(4ull << 40));  // 8,192 L2 tables: one full L1 cluster
    // One byte more starts another data cluster, which needs L2 table 8,193, and the single L1
    // cluster has 65,536 / 8 = 8,192 slots.
    EXPECT_FALSE(qcow2_layout((4ull << 40) + 1));
}

// Builds the images the tests inspect or damage. The writes are applied in the order given, and
// that order decides which file cluster each one gets.
class Qcow2Test : public test::ImageFileTest {
  protected:
    // A finished image of `size` bytes with the given writes.
    void make(const std::string& path, std::uint64_t size,
              const std::vector<std::pair<std::uint64_t, std::vector<std::byte>>>& writes) {
        auto created = create_qcow2(path, size, 512);
        ASSERT_TRUE(created) << created.error().message;
        for (const auto& [offset, bytes] : writes)
            ASSERT_TRUE(created->sink->write_at(offset, bytes));
        // The tables reach the file only here; before this the L1 and L2 areas still read as
        // zeros. The writer is destroyed when make returns, so a test patches a file that no
        // writer holds any more.
        ASSERT_TRUE(created->sink->finish());
    }
};

TEST_F(Qcow2Test, CreatesTheHeaderClusterAndRoomForTheTables) {
    const auto path = file("disk.qcow2");
    auto created = create_qcow2(path, 1ull << 30, 512);
    ASSERT_TRUE(created);
    // Six metadata clusters of 65,536 bytes. The length is set at creation, before any write and
    // without finish.
    EXPECT_EQ(std::filesystem::file_size(path), 393'216u);
    // 104 bytes is the version 3 header up to and including its own length field, which is the
    // last one checked below.
    const auto h = read_native_range(path, 0, 104);
    EXPECT_EQ(load_be<std::uint32_t>(h.data()), 0x514649FBu);
    EXPECT_EQ(load_be<std::uint32_t>(h.data() + 4), 3u);
    EXPECT_EQ(load_be<std::uint64_t>(h.data() + 24), 1ull << 30);
    // One L1 entry for each L2 table: 1 GiB needs two. The L1 table is in cluster 3 (196,608) and
    // the refcount table in cluster 1 (65,536).
    EXPECT_EQ(load_be<std::uint32_t>(h.data() + 36), 2u);
    EXPECT_EQ(load_be<std::uint64_t>(h.data() + 40), 196'608u);
    EXPECT_EQ(load_be<std::uint64_t>(h.data() + 48), 65'536u);
    // The refcount order is a power of two: 2^4 = 16 bits for each count, which is why the
    // refcounts are read as 16-bit values elsewhere.
    EXPECT_EQ(load_be<std::uint32_t>(h.data() + 96), 4u);
    EXPECT_EQ(load_be<std::uint32_t>(h.data() + 100), 104u);
}

TEST_F(Qcow2Test, FinishWritesTablesAndRefcountsThatDescribeTheWrites) {
    const auto path = file("disk.qcow2");
    const std::uint64_t size = 1ull << 30;
    std::vector<std::byte> a(kib64 + 10, std::byte{0xA1});
    // The write starts 5 bytes before the end of disk cluster 8192 (2^29 / 65,536), fills 8193 and
    // ends 5 bytes into 8194, so it covers two partial clusters and a whole one. The byte at
    // offset 0 comes second to show that file clusters follow write order, not disk order.
    make(path, size, {{(1ull << 29) + kib64 - 5, a}, {0, {std::byte{7}}}});
    // Disk clusters 8192 to 8194 get file clusters 6 to 8 (in L2 table 1); cluster 0 gets 9.
    const auto l1 = read_native_range(path, 3 * kib64, 16);
    // Bit 63 marks a cluster whose refcount is exactly one, and the offset sits below it. The L2
    // tables themselves are clusters 4 and 5.
    EXPECT_EQ(load_be<std::uint64_t>(l1.data()), (4 * kib64) | (1ull << 63));
    EXPECT_EQ(load_be<std::uint64_t>(l1.data() + 8), (5 * kib64) | (1ull << 63));
    EXPECT_EQ(load_be<std::uint64_t>(read_native_range(path, 4 * kib64, 16).data()),
              (9 * kib64) | (1ull << 63));
    // Disk cluster 8192 is entry 0 of table 1, since table 0 covers 0 to 8191. Entry 3 was not
    // written and must stay zero, which means unallocated.
    const auto table1 = read_native_range(path, 5 * kib64, 32);
    EXPECT_EQ(load_be<std::uint64_t>(table1.data()), (6 * kib64) | (1ull << 63));
    EXPECT_EQ(load_be<std::uint64_t>(table1.data() + 16), (8 * kib64) | (1ull << 63));
    EXPECT_EQ(load_be<std::uint64_t>(table1.data() + 24), 0u);
    // The refcount table names its one block, in cluster 2, as a plain offset without bit 63.
    EXPECT_EQ(load_be<std::uint64_t>(read_native_range(path, kib64, 16).data()), 2 * kib64);
    EXPECT_EQ(load_be<std::uint64_t>(read_native_range(path, kib64 + 8, 8).data()), 0u);
    // 22 bytes are eleven counts: six metadata and four data clusters in use, then cluster 10,
    // which must count as free.
    const auto refcounts = read_native_range(path, 2 * kib64, 22);
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ(load_be<std::uint16_t>(refcounts.data() + 2 * c), 1u) << c;
    EXPECT_EQ(load_be<std::uint16_t>(refcounts.data() + 20), 0u);

    auto source = open_qcow2(path);
    ASSERT_TRUE(source) << source.error().message;
    // The read begins 5 bytes before the written data and ends 5 bytes after it. The leading 5 lie
    // in an allocated cluster but were not written, so they must be zeros.
    std::vector<std::byte> back(a.size() + 10);
    ASSERT_TRUE((*source)->read_at((1ull << 29) + kib64 - 10, back));
    EXPECT_EQ(std::vector(back.begin(), back.begin() + 5), std::vector<std::byte>(5));
    EXPECT_EQ(std::vector(back.begin() + 5, back.end() - 5), a);
    auto ranges = (*source)->allocated_ranges();
    ASSERT_TRUE(ranges && ranges->has_value());
    // Ranges are whole clusters in disk order with neighbours joined: cluster 0 comes first
    // although it was written last, and 8192 to 8194 form one range of 3 * 64 KiB.
    EXPECT_EQ(**ranges,
              (std::vector<ByteRange>{{0, kib64}, {(1ull << 29), (1ull << 29) + 3 * kib64}}));
}

TEST_F(Qcow2Test, ReadsVersionTwoAndHonoursTheZeroBit) {
    const auto path = file("v2.qcow2");
    make(path, mib, {{0, std::vector<std::byte>(3 * kib64, std::byte{1})}});
    // Byte 4 holds the version; the rest of the header stays as the writer made it.
    write_native_file(path, 4, be32(2));
    // L2 table at cluster 4 (1 refcount block): entry 1 reads as zeros.
    write_native_file(path, 4 * kib64 + 8, be64((6 * kib64) | 1 | (1ull << 63)));
    auto source = open_qcow2(path);
    ASSERT_TRUE(source) << source.error().message;
    std::vector<std::byte> cluster(kib64);
    ASSERT_TRUE((*source)->read_at(kib64, cluster));
    EXPECT_EQ(cluster, std::vector<std::byte>(kib64));
    auto ranges = (*source)->allocated_ranges();
    ASSERT_TRUE(ranges && ranges->has_value());
    // The zeroed cluster is left out of the allocated ranges, which splits the three written
    // clusters in two.
    EXPECT_EQ(**ranges, (std::vector<ByteRange>{{0, kib64}, {2 * kib64, 3 * kib64}}));
}

TEST_F(Qcow2Test, RefusesHeadersItCannotReadInOrder) {
    // A finished 1 MiB image: header, refcount table, 1 refcount block, L1 at cluster 3, one L2
    // table at cluster 4, one data cluster at 5; 393,216 bytes.
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::vector<std::byte> bytes;
        // A format string: `{}` stands for the image path, and a message without it is compared as
        // it is.
        std::string message;
    };
    // Each case changes one field of a good image. In the "beyond" cases for tables and data, the
    // byte reported is the end of the area, not its start: an L1 table of one 8-byte entry at
    // 393,216 ends at 393,224, and an L2 table or data cluster there ends at 458,752. "l1 small"
    // claims 8,193 clusters, one more than the single L2 table of this image can map.
    const std::vector<Case> cases = {
        {"magic", 0, be32(0x514649FA),
         "{} does not begin with the QCOW2 magic (found [51, 46, 49, fa])."},
        {"version", 4, be32(4),
         "header field version is 4, which is not a QCOW2 version this tool reads (2 and 3 are)."},
        {"backing", 8, be64(512),
         "this QCOW2 has a backing file, so it is not self-contained. Flatten it first with "
         "`qemu-img convert`, which merges the chain into a single image."},
        {"encrypted", 32, be32(2),
         "this QCOW2 is encrypted. Decrypt it with `qemu-img convert` before cloning; this tool "
         "never handles image keys."},
        {"dirty", 72, be64(1),
         "this QCOW2 sets incompatible feature bits 0x1. Bit 0 means it was not shut down cleanly "
         "and bit 1 that QEMU marked it corrupt; run `qemu-img check -r all` on it first."},
        {"refcount order", 96, be32(7),
         "header field refcount_order is 7, which is outside the range the format permits."},
        {"cluster bits", 20, be32(22),
         "header field cluster_bits is 22, which is outside the 9 to 21 the format permits."},
        {"size", 24, be64(0),
         "header field size is 0, which would make this an image of a disk with no sectors."},
        {"size sectors", 24, be64(mib - 100),
         "header field size is 1048476, which is not a whole number of 512-byte sectors."},
        {"l1 small", 24, be64(8193ull * kib64),
         "header field l1_size is 1, which is too small to describe the disk the header claims."},
        {"l1 large", 36, be32(4'194'305),
         "header field l1_size is 4194305, which would need a table larger than this tool will "
         "allocate."},
        {"l1 aligned", 40, be64(3 * kib64 + 512),
         "header field l1_table_offset is 197120, which is not a non-zero cluster-aligned offset."},
        {"l1 beyond", 40, be64(6 * kib64),
         "the L1 table points at byte 393224 of a 393216-byte file. The image is truncated or "
         "corrupt."},
        {"l2 beyond", 3 * kib64, be64(6 * kib64),
         "an L2 table points at byte 458752 of a 393216-byte file. The image is truncated or "
         "corrupt."},
        {"l2 aligned", 3 * kib64, be64(4 * kib64 + 512),
         "an L2 table begins at byte 262656, which is not aligned to 65536 bytes. The image is "
         "corrupt."},
        // Every table entry is checked when the image is opened, before a restore writes a byte.
        {"data beyond", 4 * kib64, be64(6 * kib64),
         "a data cluster points at byte 458752 of a 393216-byte file. The image is truncated or "
         "corrupt."},
        {"data aligned", 4 * kib64, be64(5 * kib64 + 512),
         "a data cluster begins at byte 328192, which is not aligned to 65536 bytes. The image is "
         "corrupt."},
        {"compressed beyond the file", 4 * kib64, be64(500'000 | (1ull << 62)),
         "a compressed cluster points at byte 500000 of a 393216-byte file. The image is "
         "truncated or corrupt."},
        {"unknown feature", 72, be64(4),
         "this QCOW2 sets incompatible feature bits 0x4, which this tool does not read (an "
         "external data file or extended L2 entries). Convert it with `qemu-img convert -O "
         "qcow2` first."},
        {"compression type cut off", 72, be64(8),
         "header field header_length is 104, which leaves out the compression type its feature "
         "bits say it has."},
    };
    for (const auto& c : cases) {
        const auto path = file(std::string(c.name) + ".qcow2");
        // Each case needs its own image, as the damage is written in place. The ten bytes allocate
        // data cluster 5, which gives the table entries something to describe and brings the file
        // to 393,216 bytes.
        make(path, mib, {{0, std::vector<std::byte>(10, std::byte{1})}});
        write_native_file(path, c.offset, c.bytes);
        auto opened = open_qcow2(path);
        ASSERT_FALSE(opened) << c.name;
        // The format string is chosen at run time, so fmt needs `fmt::runtime` to skip its
        // compile-time check.
        EXPECT_EQ(opened.error().message, fmt::format(fmt::runtime(c.message), path)) << c.name;
    }
}

// Cluster 0 of a 1 MiB image stored as a compressed stream appended to the file (at 393,216),
// the stream and its declared sector count varied; every damage is a read error naming where
// the stream lies, never zeros or a short cluster.
TEST_F(Qcow2Test, CompressedClustersAreInflatedAndDamagedOnesAreReadErrors) {
    std::vector<std::byte> cluster(kib64);
    // A fixed seed gives the same cluster on each run, and the unsigned multiplication simply
    // wraps. The value is taken from bit 16 up because the low bits of such a generator repeat
    // after a few steps.
    std::uint32_t x = 1;
    for (auto& b : cluster) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::byte>((x >> 16) % 16);  // compresses to about half
    }
    const auto packed = test::deflated_raw(cluster);
    auto garbled = packed;
    // Inverting 40 bytes inside the stream keeps its length, so the declared sector count still
    // fits and only the content is wrong.
    for (std::size_t i = 100; i < 140; ++i)
        garbled[i] = ~garbled[i];
    const std::vector<std::byte> half(cluster.begin(), cluster.begin() + kib64 / 2);
    auto longer = cluster;
    longer.push_back(std::byte{1});
    const std::uint64_t at = 393'216;
    // Rounds up to whole 512-byte sectors: 512 bytes give 1, 513 give 2.
    const auto sectors_of = [](std::size_t n) { return (n + 511) / 512; };
    struct Case {
        const char* name;
        std::vector<std::byte> stream;
        std::uint64_t sectors;  // declared in the L2 entry; 0: as many as the stream needs
        const char* error;      // after "the compressed cluster at byte 393216 of the image file "
    };
    // "sectors cut short" declares 2 * 512 = 1,024 bytes, far less than the stream. "sectors past
    // the file" declares 200 * 512 = 102,400 bytes from 393,216, which ends at 495,616.
    const std::vector<Case> cases = {
        {"whole", packed, 0, nullptr},
        {"garbled", garbled, 0, "is not a valid deflate stream"},
        {"half a cluster", test::deflated_raw(half), 0, "inflates to 32768 bytes, not 65536"},
        {"a byte more", test::deflated_raw(longer), 0, "inflates to more than 65536 bytes"},
        {"sectors cut short", packed, 2, "ends after 1024 of its bytes, before its stream does"},
        {"sectors past the file", packed, 200, "runs to byte 495616 of a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file(std::string(c.name) + ".qcow2");
        make(path, mib, {{0, std::vector<std::byte>(10, std::byte{1})}});
        write_native_file(path, at, c.stream);
        const std::uint64_t sectors = c.sectors ? c.sectors : sectors_of(c.stream.size());
        // Replaces L2 entry 0. Bit 62 marks a compressed cluster, the offset is in the low bits,
        // and for 64 KiB clusters the sector count starts at bit 54, stored as the number of
        // sectors after the first.
        write_native_file(path, 4 * kib64, be64((1ull << 62) | ((sectors - 1) << 54) | at));
        auto source = open_qcow2(path);
        // Opening succeeds even for the damaged streams: these faults surface when the cluster is
        // read, unlike a stream that starts past the end of the file, which is refused at opening.
        ASSERT_TRUE(source) << source.error().message;
        EXPECT_TRUE((*source)->compressed());
        std::vector<std::byte> back(kib64 + 512);
        // Starts 1,536 bytes before the end of cluster 0 and runs on into cluster 1, which is
        // unallocated. The next read reuses the front of `back`, so the comparison below sees
        // cluster 0 from its start.
        auto read = (*source)->read_at(kib64 - 512 * 3, back);  // across the cluster's end
        auto whole = (*source)->read_at(0, std::span(back).first(kib64));
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message();
            ASSERT_TRUE(whole) << whole.error().message();
            EXPECT_EQ(std::vector(back.begin(), back.begin() + kib64), cluster);
            continue;
        }
        ASSERT_FALSE(whole);
        // Only the start is compared, because some messages go on with details such as the file's
        // length.
        EXPECT_TRUE(whole.error().message().starts_with(
            fmt::format("the compressed cluster at byte {} of the image file {}", at, c.error)))
            << whole.error().message();
        // The crossing read needs the tail of the same cluster, so it must fail too rather than
        // return part of the data.
        EXPECT_FALSE(read);
    }
}

TEST_F(Qcow2Test, ZstdCompressionIsRefusedByName) {
    const auto path = file("zstd.qcow2");
    make(path, mib, {{0, std::vector<std::byte>(10, std::byte{1})}});
    // Three patches belong together: feature bit 3 says a compression type is present, the header
    // length grows from 104 to 112 to take it in, and byte 104 holds 1 for zstd. With the length
    // left at 104 the header would be refused for leaving out the type instead.
    write_native_file(path, 72, be64(8));
    write_native_file(path, 100, be32(112));
    write_native_file(path, 104, {std::byte{1}});
    auto opened = open_qcow2(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "this QCOW2 compresses its clusters with zstd, which this version does not read (it "
              "reads deflate). Convert it with `qemu-img convert -O qcow2 -o "
              "compression_type=zlib` first.");
}

TEST_F(Qcow2Test, AFileShortByOneByteIsRefusedWhenOpened) {
    const auto path = file("short.qcow2");
    make(path, mib, {{0, std::vector<std::byte>(10, std::byte{1})}});
    // Data cluster 5 covers bytes 327,680 to 393,215, so losing one byte cuts into it. The cluster
    // must fit whole, although only its first ten bytes were written.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    auto opened = open_qcow2(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "a data cluster points at byte 393216 of a 393215-byte file. The image is truncated "
              "or corrupt.");
}

TEST_F(Qcow2Test, AnL2TableNamedTwiceIsRefused) {
    // Two L1 entries naming one table would let a small file claim tables without end.
    const auto path = file("twice.qcow2");
    // 2 MiB is 32 clusters, so one L2 table is enough and the finished L1 table has one entry,
    // naming cluster 4.
    make(path, 2 * mib, {{0, std::vector<std::byte>(10, std::byte{1})}});
    write_native_file(path, 36, be32(2));
    // The second entry names the same table but without bit 63, which the first one carries, so
    // the repeat has to be found by offset and not by comparing raw entries. 4 * 65,536 = 262,144
    // is the byte in the message.
    write_native_file(path, 3 * kib64 + 8, be64(4 * kib64));
    auto opened = open_qcow2(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "the L1 table names the L2 table at byte 262144 more than once. The image is "
              "corrupt.");
}

}  // namespace
}  // namespace kd
