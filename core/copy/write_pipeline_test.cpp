#include "core/copy/write_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "tests/support/memory_devices.h"

namespace kd {
namespace {

using namespace std::chrono_literals;

// A disk opened twice, whose writes can be held: a write waits until `open` lets writes at its
// offset through (or two seconds pass, which fails it), and fails when its offset is `failing`.
class HeldSink final : public ImageSink {
  public:
    explicit HeldSink(bool beside) : beside_(beside) {}
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte>) override {
        return held_write(offset);
    }
    bool takes_write_beside() const override { return beside_; }
    Result<void> write_beside(std::uint64_t offset, std::span<const std::byte>) override {
        return held_write(offset);
    }
    Result<void> read_at(std::uint64_t, std::span<std::byte>) override { return {}; }
    std::uint64_t size() const override { return 1 << 20; }
    std::uint32_t sector_size() const override { return 512; }
    bool is_image() const override { return false; }
    std::uint32_t reconnects() const override { return 0; }
    std::uint32_t short_writes() const override { return 0; }
    Result<void> check_offline(std::uint64_t) override { return {}; }
    std::optional<std::uint64_t> online_at() const override { return std::nullopt; }
    Result<void> finish() override { return {}; }

    void open(std::uint64_t offset) {
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(offset);
        }
        changed_.notify_all();
    }
    // Waits until `n` writes are in progress at once; false after two seconds.
    bool wait_for_writing(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [&] { return writing_ >= n; });
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::optional<std::uint64_t> failing;

  private:
    Result<void> held_write(std::uint64_t offset) {
        std::unique_lock lock(mutex_);
        ++writes_;
        ++writing_;
        changed_.notify_all();
        const bool let_through = changed_.wait_for(
            lock, 2s, [&] { return std::ranges::find(opened_, offset) != opened_.end(); });
        --writing_;
        if (!let_through || failing == offset) return fail(win32_error(win32::ERROR_IO_DEVICE));
        return {};
    }

    const bool beside_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> opened_;
    int writing_ = 0;
    int writes_ = 0;
};

const std::byte chunk[512] = {};

// Gives a write at `at` that notes its completion in `completed`.
std::optional<CopyError> give(WritePipeline& writes, std::uint64_t at, bool write,
                              std::vector<std::uint64_t>& completed) {
    return writes.give(at, write ? std::span<const std::byte>(chunk) : std::span<const std::byte>(),
                       [&completed, at] {
                           completed.push_back(at);
                           return std::optional<CopyError>();
                       });
}

TEST(WritePipeline, KeepsTwoWritesInFlightOnlyWhereTheTargetTakesThem) {
    EXPECT_EQ(WritePipeline::depth_for(HeldSink(true), true), 2u);
    EXPECT_EQ(WritePipeline::depth_for(HeldSink(true), false), 1u);
    EXPECT_EQ(WritePipeline::depth_for(HeldSink(false), true), 1u);
    test::MemorySink image(1 << 20, true);
    EXPECT_EQ(WritePipeline::depth_for(image, true), 1u);

    // After the first write, two are in progress before either is let through; each
    // completion waits for its write and runs in order on this thread.
    HeldSink sink(true);
    CopyStats stats;
    std::vector<std::uint64_t> completed;
    {
        WritePipeline writes(sink, stats, 2);
        sink.open(0);
        ASSERT_FALSE(give(writes, 0, true, completed));
        ASSERT_FALSE(give(writes, 512, true, completed));
        ASSERT_FALSE(give(writes, 1024, true, completed));
        ASSERT_TRUE(sink.wait_for_writing(2));
        EXPECT_EQ(completed, std::vector<std::uint64_t>{0});
        sink.open(1024);  // the later write ends first
        sink.open(512);
        // A step without a write completes in its turn, after the writes before it.
        ASSERT_FALSE(give(writes, 1536, false, completed));
        ASSERT_FALSE(writes.drain());
    }
    EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 512, 1024, 1536}));
    EXPECT_EQ(stats.written_bytes, 1536u);
    EXPECT_EQ(sink.writes(), 3);
}

// The first failure in the order given is the copy's, whichever write ends first, and nothing
// given after it completes; the first write runs alone, so that its failure leaves the target
// as it was.
TEST(WritePipeline, TheFirstFailedWriteInOrderStopsTheCompletions) {
    struct Case {
        std::uint64_t failing;
        std::vector<std::uint64_t> completed;
        int writes;
    };
    for (const Case& c : {Case{0, {}, 1}, Case{512, {0}, 3}, Case{1024, {0, 512}, 3}}) {
        SCOPED_TRACE(c.failing);
        HeldSink sink(true);
        sink.failing = c.failing;
        sink.open(0);
        CopyStats stats;
        std::vector<std::uint64_t> completed;
        WritePipeline writes(sink, stats, 2);
        std::optional<CopyError> failed = give(writes, 0, true, completed);
        for (const std::uint64_t at : {512u, 1024u}) {
            if (!failed) failed = give(writes, at, true, completed);
        }
        if (!failed) {
            ASSERT_TRUE(sink.wait_for_writing(2));
            sink.open(1024);  // the later write ends first
            sink.open(512);
            failed = writes.drain();
        }
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->message.find(fmt::format("write failed at byte {}", c.failing)),
                  std::string::npos)
            << failed->message;
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(sink.writes(), c.writes);
        EXPECT_TRUE(give(writes, 1536, true, completed));
    }
}

}  // namespace
}  // namespace kd
