/*
 * Runs copy_whole between in-memory devices that record each transfer, so the tests check which
 * reads and writes took place as well as the bytes that arrived. The second argument of a
 * MemorySink makes it an image target (true) or a disk target (false), and the same source is
 * copied to both kinds to compare them. The larger sources span several 8 MiB chunks, which is why
 * expected offsets fall on multiples of 8 MiB. The last test feeds hand-made stats to the summary
 * without copying.
 */
#include "core/copy/copy_whole.h"

#include <gtest/gtest.h>

#include <string>

#include "core/copy/copy_summary.h"
#include "tests/support/memory_devices.h"

namespace kd {
namespace {

using test::MemorySink;
using test::MemorySource;
using test::Transfer;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// A first copy: nothing written before.
std::expected<CopyStats, CopyError> copy_fresh(ImageSource& source, ImageSink& sink,
                                               const CopyControl& control) {
    // A new ledger for each call holds no chunk, so no write can be skipped as already done, even
    // when a test copies the same source twice.
    ChunkLedger ledger;
    return copy_whole(source, sink, ledger, 0, control);
}

TEST(CopyWhole, AnImageTargetSkipsAllZeroBlocksAndADiskTargetGetsEverything) {
    auto bytes = test::patterned(256 * kib);
    std::fill(bytes.begin() + 64 * kib, bytes.begin() + 128 * kib, std::byte{0});
    std::vector<std::string> said;
    const CopyControl control{.say = [&](std::string_view s) { said.emplace_back(s); }};

    MemorySource source(bytes);
    MemorySink image(256 * kib, true);
    auto stats = copy_fresh(source, image, control);
    ASSERT_TRUE(stats);
    // The gap between the two writes is the zeroed range: the first run ends at 64 KiB and the
    // next starts at 128 KiB.
    EXPECT_EQ(image.writes, (std::vector<Transfer>{{0, 64 * kib}, {128 * kib, 128 * kib}}));
    EXPECT_EQ(image.bytes, bytes);
    EXPECT_EQ(stats->zero_skipped_bytes, 64 * kib);
    // Comparing the whole vector also checks that nothing else was said during the copy.
    EXPECT_EQ(said,
              std::vector<std::string>{"Reading 256.0 KiB and writing only what is not empty ..."});

    MemorySink disk(256 * kib, false);
    ASSERT_TRUE(copy_fresh(source, disk, {}));
    // 256 KiB fits in one chunk, so the zeros go out in the same single write as the data around
    // them.
    EXPECT_EQ(disk.writes, (std::vector<Transfer>{{0, 256 * kib}}));
}

TEST(CopyWhole, ReadsAndWritesOnlyTheAllocatedRangesOfAnImageSource) {
    // 28 MiB: 4 KiB of data at 4 KiB, nothing in the second chunk, 8 KiB across 24 MiB.
    auto bytes = std::vector<std::byte>(28 * mib);
    const auto data = test::patterned(28 * mib);
    // The second range straddles the chunk boundary at 24 MiB, so its 8 KiB must come out as two 4
    // KiB transfers, one in each chunk.
    const std::vector<ByteRange> ranges = {{4 * kib, 8 * kib},
                                           {24 * mib - 4 * kib, 24 * mib + 4 * kib}};
    for (const ByteRange& r : ranges)
        std::copy(data.begin() + r.start, data.begin() + r.end, bytes.begin() + r.start);
    std::vector<std::string> said;
    const CopyControl control{.say = [&](std::string_view s) { said.emplace_back(s); }};

    MemorySource source(bytes, ranges);
    MemorySink image(28 * mib, true);
    auto stats = copy_fresh(source, image, control);
    ASSERT_TRUE(stats);
    const std::vector<Transfer> pieces = {
        {4 * kib, 4 * kib}, {24 * mib - 4 * kib, 4 * kib}, {24 * mib, 4 * kib}};
    EXPECT_EQ(source.disk.reads, pieces);
    EXPECT_EQ(image.writes, pieces);
    EXPECT_EQ(image.bytes, bytes);
    // Three pieces of 4 KiB are data. The remaining 28 MiB - 12 KiB is about 27.99 MiB, which the
    // messages below round to 28.0 MiB.
    EXPECT_EQ(stats->empty_bytes, 28 * mib - 12 * kib);
    EXPECT_EQ(said.front(),
              "Copying about 12.0 KiB of data. The other 28.0 MiB of this 28.0 MiB "
              "disk is empty");
    const auto lines = copy_summary_lines(*stats, true, image);
    EXPECT_EQ(lines[1], "  skipped 28.0 MiB the source reports as empty");

    // A disk target receives every byte, holes as zeros, without reading them.
    MemorySink disk(28 * mib, false);
    // The target starts out filled with a non-zero byte, so the comparison with the source holds
    // only if the copy really writes zeros over the holes.
    std::fill(disk.bytes.begin(), disk.bytes.end(), std::byte{0xEE});
    // Forgets the reads of the image copy, so that the last check sees those of the disk copy
    // alone.
    source.disk.reads.clear();
    ASSERT_TRUE(copy_fresh(source, disk, {}));
    EXPECT_EQ(disk.writes,
              (std::vector<Transfer>{
                  {0, 8 * mib}, {8 * mib, 8 * mib}, {16 * mib, 8 * mib}, {24 * mib, 4 * mib}}));
    EXPECT_EQ(disk.bytes, bytes);
    EXPECT_EQ(source.disk.reads, pieces);
}

TEST(CopyWhole, FailuresNameTheChunkOrRunAndCancellationWaitsForTheChunk) {
    MemorySource source(test::patterned(20 * mib));
    // The fault lies inside the second chunk, [8, 16) MiB, and the error is expected to give the
    // start of that chunk, 8 MiB, rather than the failing byte.
    source.disk.fail_at = 9 * mib;
    MemorySink image(20 * mib, true);
    auto read = copy_fresh(source, image, {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CopyError::Kind::Read);
    EXPECT_EQ(read.error().offset, 8 * mib);

    source.disk.fail_at.reset();
    MemorySink failing(20 * mib, true);
    failing.fail_write_at = 16 * mib;
    auto write = copy_fresh(source, failing, {});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, CopyError::Kind::Write);
    EXPECT_EQ(write.error().offset, 16 * mib);

    // The flag is set before the copy begins, yet the first chunk is still written whole. The copy
    // then stops with 8 MiB as its offset, the end of what the target holds.
    std::atomic<bool> cancel = true;
    MemorySink cancelled(20 * mib, true);
    auto stopped = copy_fresh(source, cancelled, {.cancel = &cancel});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().offset, 8 * mib);
    EXPECT_EQ(cancelled.writes, (std::vector<Transfer>{{0, 8 * mib}}));
}

TEST(CopySummary, SaysWhatWasWrittenAndSkipped) {
    CopyStats stats;
    stats.written_bytes = 3 * mib;
    stats.empty_bytes = mib;
    stats.zero_skipped_bytes = 64 * kib;
    stats.allocated_bytes = 4 * mib;
    stats.elapsed = std::chrono::seconds(2);
    stats.read_time = std::chrono::milliseconds(1500);
    MemorySink image(mib, true);
    // 3 MiB in 2 seconds gives 1.5 MiB/s. The lines about the estimate belong here because the 3
    // MiB written is below the 4 MiB allocated. The write and offline check times were left unset
    // and print as 0.0s.
    const std::vector<std::string> expected = {
        "  wrote 3.0 MiB in 2.0s (1.5 MiB/s)",
        "  skipped 1.0 MiB the source reports as empty",
        "  skipped 64.0 KiB more that read back as zeros, so nothing was written there",
        "  that is less than the 4.0 MiB estimated, because the estimate counts",
        "  blocks the source allocated but never filled. Not an error.",
        "  read 1.5s, write 0.0s, offline check 0.0s",
    };
    EXPECT_EQ(copy_summary_lines(stats, true, image), expected);
}

}  // namespace
}  // namespace kd
