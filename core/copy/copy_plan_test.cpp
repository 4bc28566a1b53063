/*
 * Drives copy_plan against a disk and a target held in memory and checks the outcome from outside:
 * the writes the sink recorded, the bytes it ends up holding, the returned counts and the error
 * text. Most tests start from the same 21 MiB plan of two regions and then vary the plan, the
 * options or one injected fault. The ledger lives beside the devices, so copying twice with one
 * fixture is a first pass followed by a later one, while the loops over cases build new devices so
 * that nothing carries over.
 */
#include "core/copy/copy_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/copy/copy_constants.h"
#include "tests/support/memory_devices.h"

namespace kd {
namespace {

using test::MemoryDisk;
using test::MemorySink;
using test::Transfer;

constexpr std::uint64_t mib = 1 << 20;

Region region(std::string description, std::uint64_t offset, std::uint64_t length) {
    return live_region(offset, length, std::move(description));
}

// "partition table" [0, 1 MiB) and a 20 MiB volume behind it.
CopyPlan two_regions() {
    // The last member is the source size the sink is checked against; it has to span both regions,
    // 1 MiB + 20 MiB.
    return {{region("partition table", 0, mib), region("C:\\ (NTFS, read live)", mib, 20 * mib)},
            21 * mib};
}

struct Fixture {
    MemoryDisk disk{test::patterned(21 * mib)};
    MemorySink sink{21 * mib, false};
    // Kept across calls to copy: the chunks one pass enters are what the next pass finds
    // unchanged.
    ChunkLedger ledger;
    ChunkFingerprints fingerprints;

    std::expected<CopyStats, CopyError> copy(const CopyPlan& plan, PlanCopyOptions options = {},
                                             const CopyControl& control = {}) {
        return copy_plan(disk, plan, sink, ledger, fingerprints, options, control);
    }
};

TEST(CopyPlan, CopiesEachRegionInChunksAndASecondPassOverTheSameBytesWritesNothing) {
    Fixture f;
    auto stats = f.copy(two_regions());
    ASSERT_TRUE(stats) << stats.error().message;
    // A chunk holds at most 8 MiB and does not cross into the next region, so the table is one
    // transfer of 1 MiB and the volume splits into 8 + 8 + 4 MiB.
    const std::vector<Transfer> expected = {
        {0, mib}, {mib, 8 * mib}, {9 * mib, 8 * mib}, {17 * mib, 4 * mib}};
    EXPECT_EQ(f.sink.writes, expected);
    EXPECT_EQ(f.sink.bytes, f.disk.bytes);
    EXPECT_EQ(stats->written_bytes, 21 * mib);
    EXPECT_EQ(f.fingerprints.size(), 4u);

    f.sink.writes.clear();
    auto again = f.copy(two_regions(), {.stage = "delta"});
    ASSERT_TRUE(again);
    EXPECT_TRUE(f.sink.writes.empty());
    EXPECT_EQ(again->unchanged_bytes, 21 * mib);

    // One changed byte: only its chunk is written again.
    f.disk.bytes[10 * mib] = std::byte{0};
    ASSERT_TRUE(f.copy(two_regions(), {.stage = "delta"}));
    // Byte 10 MiB lies in the chunk from 9 to 17 MiB. A fingerprint covers its whole chunk, so one
    // changed byte costs 8 MiB of writing.
    EXPECT_EQ(f.sink.writes, (std::vector<Transfer>{{9 * mib, 8 * mib}}));
}

TEST(CopyPlan, CopiesOnlyTheMapAndWritesZeroRanges) {
    Fixture f;
    CopyPlan plan = two_regions();
    // The first list leaves a gap from 4096 to 8192 and the second spans it. The single 12288-byte
    // write expected below shows that the copy follows the second list.
    plan.regions[1].map = RegionMap{{{0, 4096}, {8192, 12288}}, {{0, 12288}}};
    // Zero ranges count from the region's start: 2 MiB into a region that begins at 1 MiB is byte
    // 3 MiB of the target.
    plan.regions[1].zero_ranges = {{2 * mib, 2 * mib + 8192}};
    // On a target already full of zeros a missing zero write would go unnoticed. With this filler,
    // the byte just past the range also proves that the write ended where it should.
    std::fill(f.sink.bytes.begin(), f.sink.bytes.end(), std::byte{0xEE});
    auto stats = f.copy(plan);
    ASSERT_TRUE(stats);
    EXPECT_EQ(f.sink.writes, (std::vector<Transfer>{{0, mib}, {mib, 12288}, {3 * mib, 8192}}));
    EXPECT_EQ(f.sink.bytes[3 * mib], std::byte{0});
    EXPECT_EQ(f.sink.bytes[3 * mib + 8192], std::byte{0xEE});
    EXPECT_EQ(stats->zeroed_bytes, 8192u);
}

// The error names the start of the failing transfer, not the bad byte: 100 lies in the chunk at 0,
// and 10 MiB in the chunk at 9 MiB, which is 9437184. Reads run ahead on another thread, but their
// failures are handed over in chunk order.
TEST(CopyPlan, ReadFailuresNameTheTargetByteAndWhetherAnythingWasWritten) {
    struct Case {
        std::uint64_t fail_at;
        std::string message;
    } cases[] = {
        {100,
         "read failed at byte 0: Data error (cyclic redundancy check). (0x80070017). This is the "
         "first read of the run; nothing was written and the target is unchanged."},
        {10 * mib,
         "read failed at byte 9437184: Data error (cyclic redundancy check). (0x80070017). "
         "Anything already written to the target is a partial copy and must not be booted."},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.disk.fail_at = c.fail_at;
        auto stats = f.copy(two_regions());
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().message, c.message);
    }
}

TEST(CopyPlan, AnUnopenableSnapshotIsAReadFailureAtItsRegion) {
    Fixture f;
    CopyPlan plan = two_regions();
    plan.regions[1].snapshot = RegionSnapshot{"shadow1", 0};
    PlanCopyOptions options;
    options.open_snapshot = [](const std::string&) -> Result<std::unique_ptr<DiskReader>> {
        return fail(win32_error(win32::ERROR_FILE_NOT_FOUND));
    };
    auto stats = f.copy(plan, options);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind, CopyError::Kind::Read);
    EXPECT_EQ(stats.error().offset, mib);
    // The opener's failure surfaces only when the copy reaches the second region's first chunk, so
    // the partition table has already been written.
    EXPECT_EQ(f.sink.writes, (std::vector<Transfer>{{0, mib}}));
}

TEST(CopyPlan, ReadsASnapshotRegionFromItsDeviceOpenedOnce) {
    Fixture f;
    // The different seed gives the snapshot its own pattern; bytes taken from the live disk by
    // mistake would fail the final comparison.
    auto shadow = std::make_shared<MemoryDisk>(test::patterned(20 * mib, 99));
    CopyPlan plan = two_regions();
    plan.regions[1].snapshot = RegionSnapshot{"shadow1", 0};
    int opens = 0;
    PlanCopyOptions options;
    options.open_snapshot = [&](const std::string&) -> Result<std::unique_ptr<DiskReader>> {
        ++opens;
        // The opener has to give its reader away as a unique_ptr, yet the test still needs the
        // bytes afterwards, so the reader only shares the disk.
        struct Shared final : DiskReader {
            std::shared_ptr<MemoryDisk> disk;
            Result<void> read_at(std::uint64_t o, std::span<std::byte> b) override {
                return disk->read_at(o, b);
            }
        };
        auto r = std::make_unique<Shared>();
        r->disk = shadow;
        return r;
    };
    ASSERT_TRUE(f.copy(plan, options));
    // The region takes three chunk reads, and all of them must go through the one opened device.
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(std::equal(shadow->bytes.begin(), shadow->bytes.end(), f.sink.bytes.begin() + mib));
}

// A failure at byte 0 means no earlier write went through. At 9 MiB the table and the volume's
// first 8 MiB are already on the target, so the message must end differently.
TEST(CopyPlan, WriteFailuresSayWhetherTheTargetIsUnchanged) {
    struct Case {
        std::uint64_t fail_at;
        std::string start;
    } cases[] = {
        {0, "write failed at byte 0: "},
        {9 * mib, "write failed at byte 9437184: "},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.sink.fail_write_at = c.fail_at;
        auto stats = f.copy(two_regions());
        ASSERT_FALSE(stats);
        EXPECT_TRUE(stats.error().message.starts_with(c.start)) << stats.error().message;
        EXPECT_TRUE(stats.error().message.ends_with(
            c.fail_at == 0 ? "This is the first write of the run; nothing reached the target and "
                             "it is unchanged."
                           : "The target is now partially written and must not be booted."));
    }
}

// A dropped write reports success but leaves the old bytes. With one drop the rewrite takes, with
// two it is lost as well. The copy fails in both cases, because the rewrite only selects the
// verdict.
TEST(CopyPlan, ReadBackCatchesADroppedWriteAndTellsWhetherTheRewriteTook) {
    struct Case {
        int drops;
        std::string verdict;
    } cases[] = {
        {1, "a second write succeeded: the device accepted the first write and discarded it"},
        {2, "a second write failed as well: the device is not accepting writes at this offset"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.sink.drop_writes_at = mib;
        f.sink.drops = c.drops;
        auto stats = f.copy(two_regions(), {.read_back = true});
        ASSERT_FALSE(stats);
        const auto& b = f.disk.bytes;
        EXPECT_EQ(stats.error().message,
                  "the chunk written at byte 1048576 did not read back as written.\n"
                  "  first difference at byte 1048576\n"
                  "  written        " +
                      hex_dump(std::span(b).subspan(mib)) +
                      "\n"
                      "  read back      00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                      "  " +
                      c.verdict);
    }
}

// Progress is reported at the end of a chunk, just before the cancel flag is looked at, so setting
// the flag there stops the copy with exactly 1 MiB done. Cancelling during the last chunk would
// not count, since nothing is left to stop.
TEST(CopyPlan, CancellationStopsAfterTheCurrentChunk) {
    Fixture f;
    std::atomic<bool> cancel = false;
    struct CancelAfterFirst final : CopyProgress {
        std::atomic<bool>* flag;
        void update(std::string_view, std::uint64_t, std::uint64_t,
                    std::optional<std::uint64_t>) override {
            *flag = true;
        }
    } progress;
    progress.flag = &cancel;
    auto stats = f.copy(two_regions(), {}, {.cancel = &cancel, .progress = &progress});
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message,
              "stopped at byte 1048576. The target holds part of the source and part of its "
              "previous contents. It is not a usable copy of either and must not be booted.");
    EXPECT_EQ(f.sink.writes, (std::vector<Transfer>{{0, mib}}));
}

// The rows also fix the order of the checks: 1 MiB is no multiple of 3072 either, yet the chunk
// size is what gets reported. A sector size of 0 has to produce a message, not a division.
TEST(CopyPlan, SectorSizePreconditionsComeBeforeAnyRead) {
    struct Case {
        std::uint64_t source, target;
        std::uint32_t sector;
        std::string message;
    } cases[] = {
        {1001 * 512, 1 << 20, 4096,
         "the source is 512512 bytes, which is not a whole number of 4096-byte sectors"},
        {mib, mib, 0, "chunk size 8388608 is not a multiple of the 0-byte sector size"},
        {mib, mib, 3072, "chunk size 8388608 is not a multiple of the 3072-byte sector size"},
        {mib, mib - 512, 512, "the source needs 1048576 bytes but the target holds 1048064"},
    };
    for (const Case& c : cases) {
        MemoryDisk disk{test::patterned(c.source)};
        MemorySink sink{c.target, false, c.sector};
        ChunkLedger ledger;
        ChunkFingerprints fingerprints;
        const CopyPlan plan{{region("partition table", 0, c.source)}, c.source};
        auto stats = copy_plan(disk, plan, sink, ledger, fingerprints, {}, {});
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().message, c.message);
        // The reading thread starts only after the size checks have passed, so a refused copy
        // leaves no trace on the source.
        EXPECT_TRUE(disk.reads.empty());
    }
}

}  // namespace
}  // namespace kd
