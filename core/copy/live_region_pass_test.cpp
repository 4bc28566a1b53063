#include "core/copy/live_region_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/copy/copy_constants.h"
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

TEST(LiveRegionPass, RewritesWhatDifferedNamesItsRegionAndPassesUntilNothingDiffers) {
    MemoryDisk disk(test::patterned(30 * mib));
    MemorySink sink(30 * mib, false);
    sink.bytes = disk.bytes;
    sink.bytes[12 * mib] = std::byte{0};  // in the EFI partition's second chunk
    auto settled = live_region_pass(disk, efi_and_snapshot(), sink, {});
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->passes, 2u);
    EXPECT_EQ(settled->rewritten_bytes, 8 * mib);
    EXPECT_EQ(settled->changed_regions, std::vector<std::string>{"EFI (read live)"});
    EXPECT_FALSE(settled->still_changing);
    EXPECT_EQ(sink.writes, (std::vector<Transfer>{{9 * mib, 8 * mib}}));
    EXPECT_EQ(sink.bytes, disk.bytes);
    // Both passes read the live regions, and only them, from both sides, in order.
    const std::vector<Transfer> pass = {
        {0, mib}, {mib, 8 * mib}, {9 * mib, 8 * mib}, {17 * mib, 4 * mib}};
    std::vector<Transfer> both = pass;
    both.insert(both.end(), pass.begin(), pass.end());
    EXPECT_EQ(disk.reads, both);
    EXPECT_EQ(sink.reads, both);

    // A source that cannot be read ends the pass at that chunk.
    disk.fail_at = 10 * mib;
    auto failed = live_region_pass(disk, efi_and_snapshot(), sink, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CopyError::Kind::Read);
    EXPECT_EQ(failed.error().offset, 9 * mib);
}

// The source disk and the target are different devices: reading the next chunk of the source
// goes on while the target's chunk is read and compared.
class SourceWatch final : public DiskReader {
  public:
    explicit SourceWatch(MemoryDisk& disk) : disk_(disk) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        {
            std::lock_guard lock(mutex);
            ++reads_begun;
            changed.notify_all();
        }
        return disk_.read_at(offset, buffer);
    }
    std::mutex mutex;
    std::condition_variable changed;
    int reads_begun = 0;

  private:
    MemoryDisk& disk_;
};

class WaitingSink final : public ImageSink {
  public:
    WaitingSink(MemorySink& sink, SourceWatch& source) : sink_(sink), source_(source) {}
    // The first read of the target waits (a few seconds at most) for the source's second read.
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!waited_) {
            waited_ = true;
            std::unique_lock lock(source_.mutex);
            overlapped = source_.changed.wait_for(lock, std::chrono::seconds(3),
                                                  [&] { return source_.reads_begun >= 2; });
        }
        return sink_.read_at(offset, buffer);
    }
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
        return sink_.write_at(offset, data);
    }
    std::uint64_t size() const override { return sink_.size(); }
    std::uint32_t sector_size() const override { return sink_.sector_size(); }
    bool is_image() const override { return false; }
    std::uint32_t reconnects() const override { return 0; }
    std::uint32_t short_writes() const override { return 0; }
    Result<void> check_offline(std::uint64_t) override { return {}; }
    std::optional<std::uint64_t> online_at() const override { return std::nullopt; }
    Result<void> finish() override { return {}; }
    bool overlapped = false;

  private:
    MemorySink& sink_;
    SourceWatch& source_;
    bool waited_ = false;
};

TEST(LiveRegionPass, ReadsTheSourceAheadWhileTheTargetIsRead) {
    MemoryDisk disk(test::patterned(30 * mib));
    MemorySink memory(30 * mib, false);
    memory.bytes = disk.bytes;
    SourceWatch source(disk);
    WaitingSink sink(memory, source);
    auto settled = live_region_pass(source, efi_and_snapshot(), sink, {});
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->rewritten_bytes, 0u);
    EXPECT_TRUE(sink.overlapped) << "the source's next chunk was not read during the target's";
}

}  // namespace
}  // namespace kd
