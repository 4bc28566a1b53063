#include "core/copy/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "core/copy/copy_plan.h"
#include "core/copy/copy_summary.h"
#include "core/copy/layout_check.h"
#include "tests/support/memory_devices.h"

namespace kd {
namespace {

using test::MemoryDisk;
using test::MemorySink;
using test::MemorySource;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

TEST(MismatchReport, OneDiagnosisLinePerStabilityAndReadMode) {
    struct Case {
        bool source_stable, target_stable, snapshot;
        std::string line;
    } cases[] = {
        {true, false, true,
         "THE TARGET CHANGED between reads: another writer is active, or reads "
         "are not coherent with writes"},
        {true, true, true,
         "both sides are stable across two reads: the target holds different "
         "bytes from the source"},
        {true, true, false,
         "this region was read from the live disk and may have changed during "
         "the copy"},
        {false, true, false, "THE SOURCE CHANGED between reads: the snapshot is not stable"},
        {false, false, true, "both sides changed between reads"},
    };
    for (const Case& c : cases) {
        MismatchReport r;
        r.source_stable = c.source_stable;
        r.target_stable = c.target_stable;
        r.snapshot = c.snapshot;
        const std::string text = mismatch_report_text(r);
        EXPECT_NE(text.find("\n  " + c.line + "\n"), std::string::npos) << text;
    }
}

TEST(MismatchReport, FullText) {
    MismatchReport r{.offset = 4096,
                     .region = "C:\\ (snapshot)",
                     .snapshot = true,
                     .source_dump = "01 02",
                     .target_dump = "00 00",
                     .target_all_zero = true,
                     .source_stable = true,
                     .target_stable = true,
                     .rewrite_took = true,
                     .short_writes = 2,
                     .online_at = 8388608,
                     .record = CopyTimeRecord::Same,
                     .chunks_reexamined = 5,
                     .chunks_changed = 1};
    EXPECT_EQ(mismatch_report_text(r),
              "first difference at byte 4096\n"
              "  in            C:\\ (snapshot) \n"
              "  source        01 02 (VSS snapshot)\n"
              "  target        00 00\n"
              "  the target chunk is entirely zero: the write was not persisted\n"
              "  both sides are stable across two reads: the target holds different bytes from "
              "the source\n"
              "  the device does accept a write at this offset (rewriting and re-reading "
              "matched)\n"
              "  short writes on the target this run: 2\n"
              "  THE TARGET DISK CAME BACK ONLINE at byte 8388608 - Windows remounted the clone "
              "and wrote to it underneath us\n"
              "  the source holds the same bytes now as when this chunk was copied, so the write "
              "is what went missing\n"
              "  1 of 5 chunks from here on no longer match what was copied from them\n");
    r.record = CopyTimeRecord::Changed;
    r.chunks_reexamined = 0;
    r.rewrite_took = false;
    r.online_at.reset();
    const std::string text = mismatch_report_text(r);
    EXPECT_TRUE(text.ends_with(
        "  the device will NOT take a write at this offset - rewriting and re-reading still did "
        "not match\n"
        "  short writes on the target this run: 2\n"
        "  the target stayed offline for the whole write\n"
        "  THE SOURCE HAS CHANGED since this chunk was copied - what was written was correct at "
        "the time, and the snapshot did not hold still\n"))
        << text;
}

struct PlanFixture {
    MemoryDisk disk{test::patterned(20 * mib)};
    MemorySink sink{20 * mib, false};
    ChunkLedger ledger;
    ChunkFingerprints fingerprints;
    CopyPlan plan;

    PlanFixture() {
        Region r;
        r.description = "D:\\ (NTFS, read live)";
        r.length = 20 * mib;
        // Two used stretches in the second chunk, bridged over the 4 KiB between them.
        r.map = RegionMap{{{0, 8 * mib + 4 * kib}, {8 * mib + 8 * kib, 12 * mib}}, {{0, 12 * mib}}};
        plan = {{r}, 20 * mib};
    }
};

TEST(VerifyPlan, BridgedBytesAreNotComparedAndADifferenceIsDiagnosed) {
    PlanFixture f;
    ASSERT_TRUE(copy_plan(f.disk, f.plan, f.sink, f.ledger, f.fingerprints, {}, {}));
    f.sink.bytes[8 * mib + 5 * kib] = std::byte{0};  // bridged: written, never compared
    auto clean = verify_plan(f.disk, f.plan, f.sink, f.fingerprints, {});
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->mismatch);
    EXPECT_EQ(clean->verified_bytes, 12 * mib - 4 * kib);
    // The bridged 4 KiB was read back but never compared: nothing is said to be empty.
    EXPECT_EQ(verify_success_lines(*clean, 0).size(), 1u);

    f.sink.bytes[mib + 3] = std::byte{0};  // a lost byte in the first chunk
    auto found = verify_plan(f.disk, f.plan, f.sink, f.fingerprints, {});
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->mismatch);
    const MismatchReport& r = *found->mismatch;
    EXPECT_EQ(r.offset, mib + 3);
    EXPECT_EQ(r.source_dump, hex_dump(std::span(f.disk.bytes).subspan(mib + 3)));
    EXPECT_TRUE(r.source_stable && r.target_stable && r.rewrite_took == true);
    EXPECT_EQ(r.record, CopyTimeRecord::Same);
    EXPECT_EQ(r.chunks_reexamined, 1u);
    EXPECT_EQ(r.chunks_changed, 0u);
    EXPECT_EQ(f.sink.bytes[mib + 3], f.disk.bytes[mib + 3]);  // the rewrite test wrote it

    // The source changed since the copy: the copy-time record says so.
    f.disk.bytes[2 * mib] = std::byte{0};
    auto changed = verify_plan(f.disk, f.plan, f.sink, f.fingerprints, {});
    ASSERT_TRUE(changed && changed->mismatch);
    EXPECT_EQ(changed->mismatch->record, CopyTimeRecord::Changed);
}

TEST(VerifyWhole, ComparesEveryByteAndCountsTheEmptyRest) {
    auto bytes = std::vector<std::byte>(16 * mib);
    std::fill(bytes.begin() + 4 * kib, bytes.begin() + 8 * kib, std::byte{7});
    MemorySource source(bytes, std::vector<ByteRange>{{4 * kib, 8 * kib}});
    MemorySink sink(16 * mib, true);
    sink.bytes = bytes;
    std::vector<std::string> said;
    auto ok = verify_whole(source, sink, 16 * mib,
                           {.say = [&](std::string_view s) { said.emplace_back(s); }});
    EXPECT_EQ(said, std::vector<std::string>{std::string(verify_announcement)});
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->mismatch);
    EXPECT_EQ(verify_success_lines(*ok, 0)[1],
              "  the remaining 16.0 MiB was also read back and is empty on both sides.");

    sink.bytes[9 * mib] = std::byte{1};  // in a hole of the source
    auto bad = verify_whole(source, sink, 16 * mib, {});
    ASSERT_TRUE(bad && bad->mismatch);
    EXPECT_EQ(bad->mismatch->offset, 9 * mib);
    EXPECT_EQ(bad->mismatch->region, "whole-disk copy");
    EXPECT_EQ(bad->mismatch->record, CopyTimeRecord::None);
    EXPECT_FALSE(bad->mismatch->target_all_zero);
}

TEST(VerifyWhole, ReadsBackOnlyWhatEitherSideHolds) {
    auto bytes = std::vector<std::byte>(16 * mib);
    std::fill(bytes.begin() + 4 * kib, bytes.begin() + 8 * kib, std::byte{7});
    MemorySource source(bytes, std::vector<ByteRange>{{4 * kib, 8 * kib}});
    MemorySink sink(16 * mib, true);
    sink.bytes = bytes;
    sink.bytes[10 * mib] = std::byte{1};  // held by the target alone
    sink.allocated = std::vector<ByteRange>{{0, 8 * kib}, {10 * mib, 10 * mib + 4 * kib}};
    auto bad = verify_whole(source, sink, 16 * mib, {});
    ASSERT_TRUE(bad && bad->mismatch);
    EXPECT_EQ(bad->mismatch->offset, 10 * mib);
    EXPECT_EQ(sink.reads.front(), (test::Transfer{0, 8 * kib}));

    sink.bytes[10 * mib] = std::byte{0};
    sink.reads.clear();
    auto ok = verify_whole(source, sink, 16 * mib, {});
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->mismatch);
    EXPECT_EQ(sink.reads, (std::vector<test::Transfer>{{0, 8 * kib}, {10 * mib, 4 * kib}}));
    EXPECT_EQ(verify_success_lines(*ok, 0)[1],
              "  the remaining 8.0 KiB was also read back and is empty on both sides.");
}

TEST(LayoutCheck, NamesTheFirstWindowThatDiffers) {
    MemorySource source(test::patterned(4 * mib));
    MemorySink sink(4 * mib, true);
    sink.bytes = source.disk.bytes;
    EXPECT_TRUE(layout_check(sector_source(source), sink));
    sink.bytes[4 * mib - 1] = std::byte{0};
    auto failed = layout_check(sector_source(source), sink);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().read_failure);
    EXPECT_EQ(failed.error().text,
              "the backup partition table does not match the source. If it reads as all zeros, "
              "the image's index did not reach the file and nothing in it is reachable.");
}

}  // namespace
}  // namespace kd
