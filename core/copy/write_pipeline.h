// The writes of a copy, kept two in flight on a target that takes a second write beside the
// first (a disk opened twice), so that the device has the next write in hand when one
// completes. What follows a write (the ledger, the progress, how far the copy reached) runs on
// the caller's thread, in the order the writes were given, each once every earlier write has
// succeeded. Any other target is written on the caller's thread, one write at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/copy/copy_error.h"
#include "core/copy/copy_stats.h"
#include "core/image/image_sink.h"

namespace kd {

class WritePipeline {
  public:
    // Runs after a write has succeeded (or in its turn, for a step without one); a failure
    // stops the copy there.
    using Completion = std::function<std::optional<CopyError>()>;

    // How many steps are kept in flight on `sink`: 2 when `allowed` and the sink takes a write
    // beside another, else 1.
    static std::size_t depth_for(const ImageSink& sink, bool allowed);

    // `stats` receives the bytes written and the time spent writing (while any write was in
    // flight), on the caller's thread.
    WritePipeline(ImageSink& sink, CopyStats& stats, std::size_t depth);
    // Waits for the writes in flight; the completions still pending do not run.
    ~WritePipeline();
    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;

    // Gives the next step: `bytes` (empty: nothing to write; it stays untouched until `done` has
    // run) at `offset`, then `done`. With depth 1 both run before this returns; otherwise the
    // oldest steps first complete until there is room (the first write, until it completes). The
    // first failure, in the order given, is returned, by this call or a later one, and nothing
    // given after it completes.
    std::optional<CopyError> give(std::uint64_t offset, std::span<const std::byte> bytes,
                                  Completion done);
    // Completes every step given.
    std::optional<CopyError> drain();

  private:
    using Clock = std::chrono::steady_clock;
    struct Step {
        std::uint64_t offset = 0;
        std::span<const std::byte> bytes;
        Completion done;
        bool taken = false;     // a lane is writing it, or has
        bool finished = false;  // written, or nothing to write
        Result<void> result{};
        Clock::time_point start{}, end{};
    };

    void lane(bool beside);
    // Completes the oldest steps until no more than `left` remain.
    std::optional<CopyError> complete_until(std::size_t left);
    // The step's bytes and write time counted; its failure worded, or its completion run.
    std::optional<CopyError> complete(Step& step);

    ImageSink& sink_;
    CopyStats& stats_;
    const std::size_t depth_;
    std::optional<CopyError> failed_;
    bool wrote_ = false;                 // a write has succeeded
    Clock::time_point counted_until_{};  // write time is counted up to here
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;  // given and not completed, oldest first
    bool stopping_ = false;
    std::vector<std::thread> lanes_;
};

}  // namespace kd
