#include "core/copy/live_region_pass.h"

#include <gtest/gtest.h>

#include "core/copy/copy_constants.h"
#include "core/copy/plan_chunks.h"
#include "tests/support/memory_devices.h"

namespace kd {
namespace {

using test::MemoryDisk;
using test::MemorySink;
using test::Transfer;

constexpr std::uint64_t mib = 1 << 20;

// The EFI partition [1, 21) MiB read live, the rest of the 30 MiB disk from a snapshot.
CopyPlan efi_and_snapshot() {
    Region snapshot = live_region(21 * mib, 9 * mib, "C:\\ (snapshot)");
    snapshot.snapshot = RegionSnapshot{"\\\\?\\snapshot1", 0};
    return {{live_region(0, mib, "partition table"), live_region(mib, 20 * mib, "EFI (read live)"),
             std::move(snapshot)},
            30 * mib};
}

// The ledger as the copy leaves it: each live chunk entered with the source's bytes as read.
ChunkLedger ledger_of(const CopyPlan& plan, const std::vector<std::byte>& bytes) {
    ChunkLedger ledger;
    for (const PlanChunk& c : plan_chunks(plan)) {
        const Region& region = plan.regions[c.region];
        const auto record = chunk_record(region, region.verify_ranges(), c,
                                         std::span(bytes).subspan(region.offset + c.offset, c.length));
        if (record.key) ledger.enter(*record.key, record.fingerprint);
    }
    return ledger;
}

// The source changes after the copy read it: the pass finds the chunk by its fingerprint,
// rewrites it, and passes again until nothing differs; the target is never read.
TEST(LiveRegionPass, RewritesWhatChangedSinceTheCopyNamesItsRegionAndPassesUntilNothingDiffers) {
    MemoryDisk disk(test::patterned(30 * mib));
    MemorySink sink(30 * mib, false);
    sink.bytes = disk.bytes;
    const CopyPlan plan = efi_and_snapshot();
    ChunkLedger ledger = ledger_of(plan, disk.bytes);
    disk.bytes[12 * mib] = ~disk.bytes[12 * mib];  // in the EFI partition's second chunk
    auto settled = live_region_pass(disk, plan, sink, ledger, {});
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->passes, 2u);
    EXPECT_EQ(settled->rewritten_bytes, 8 * mib);
    EXPECT_EQ(settled->changed_regions, std::vector<std::string>{"EFI (read live)"});
    EXPECT_FALSE(settled->still_changing);
    EXPECT_EQ(sink.writes, (std::vector<Transfer>{{9 * mib, 8 * mib}}));
    EXPECT_EQ(sink.bytes, disk.bytes);
    // Both passes read the live regions, and only them, from the source, in order.
    const std::vector<Transfer> pass = {
        {0, mib}, {mib, 8 * mib}, {9 * mib, 8 * mib}, {17 * mib, 4 * mib}};
    std::vector<Transfer> both = pass;
    both.insert(both.end(), pass.begin(), pass.end());
    EXPECT_EQ(disk.reads, both);
    EXPECT_TRUE(sink.reads.empty());

    // A chunk the ledger knows nothing of is written.
    ChunkLedger empty;
    auto unknown = live_region_pass(disk, plan, sink, empty, {});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->rewritten_bytes, 21 * mib);

    // A source that cannot be read ends the pass at that chunk.
    disk.fail_at = 10 * mib;
    auto failed = live_region_pass(disk, plan, sink, ledger, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CopyError::Kind::Read);
    EXPECT_EQ(failed.error().offset, 9 * mib);
}

}  // namespace
}  // namespace kd
