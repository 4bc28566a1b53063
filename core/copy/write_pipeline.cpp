/*
 * Queues the steps of a copy, lets up to two lane threads write them, and completes them from the
 * front of the queue on the caller's thread. give makes room, appends a step and collects what has
 * finished; drain collects the rest. mutex_ guards the queue and stopping_, while failed_, wrote_,
 * counted_until_ and the statistics belong to the caller's thread and need no lock. give and drain
 * must therefore be called from one thread at a time.
 */
#include "core/copy/write_pipeline.h"

#include <algorithm>

namespace kd {

std::size_t WritePipeline::depth_for(const ImageSink& sink, bool allowed) {
    return allowed && sink.takes_write_beside() ? 2 : 1;
}

WritePipeline::WritePipeline(ImageSink& sink, CopyStats& stats, std::size_t depth)
    : sink_(sink), stats_(stats), depth_(std::clamp<std::size_t>(depth, 1, 2)) {
    if (depth_ == 2) {
        lanes_.emplace_back([this] { lane(false); });
        lanes_.emplace_back([this] { lane(true); });
    }
}

WritePipeline::~WritePipeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A lane checks stopping_ before it looks for a step, so a write under way finishes but steps
    // not yet taken are never written.
    for (std::thread& t : lanes_)
        t.join();
}

// Each lane writes through its own handle, so that its write runs beside the other lane's.
void WritePipeline::lane(bool beside) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Step* step = nullptr;
        changed_.wait(lock, [&] {
            if (stopping_) return true;
            auto it = std::ranges::find_if(steps_, [](const Step& s) { return !s.taken; });
            // A deque keeps pointers to its other elements valid through push_back and pop_front,
            // so step can be used after the lock is dropped.
            step = it == steps_.end() ? nullptr : &*it;
            return step != nullptr;
        });
        if (stopping_) return;
        step->taken = true;
        lock.unlock();
        const auto start = Clock::now();
        auto written = beside ? sink_.write_beside(step->offset, step->bytes)
                              : sink_.write_at(step->offset, step->bytes);
        const auto end = Clock::now();
        lock.lock();
        // Steps are only removed once finished: `step` is still there.
        step->result = std::move(written);
        step->start = start;
        step->end = end;
        step->finished = true;
        changed_.notify_all();
    }
}

std::optional<CopyError> WritePipeline::give(std::uint64_t offset, std::span<const std::byte> bytes,
                                             Completion done) {
    if (failed_) return failed_;
    if (depth_ == 1) {
        Step step{.offset = offset, .bytes = bytes, .done = std::move(done)};
        if (!bytes.empty()) {
            step.start = Clock::now();
            step.result = sink_.write_at(offset, bytes);
            step.end = Clock::now();
        }
        return complete(step);
    }
    // The first write runs alone: when it fails, nothing else has reached the target.
    if (auto e = complete_until(wrote_ ? depth_ - 1 : 0)) return e;
    {
        std::lock_guard lock(mutex_);
        steps_.push_back({.offset = offset, .bytes = bytes, .done = std::move(done)});
        // Marked as taken so that no lane picks it up, and as finished so that it completes when
        // it reaches the front.
        if (bytes.empty()) steps_.back().taken = steps_.back().finished = true;
    }
    changed_.notify_all();
    // What has already finished completes now, so that the progress keeps up.
    return complete_until(depth_);
}

std::optional<CopyError> WritePipeline::drain() {
    if (failed_) return failed_;
    return complete_until(0);
}

std::optional<CopyError> WritePipeline::complete_until(std::size_t left) {
    for (;;) {
        std::unique_lock lock(mutex_);
        // Only the front step counts, even if a later one has finished. With left = 1 and two
        // steps queued, this waits for the first, then also completes the second if it is done.
        // Right after a push at depth 2, left = 2 lets it through without waiting.
        changed_.wait(lock, [&] { return steps_.size() <= left || steps_.front().finished; });
        if (steps_.empty() || !steps_.front().finished) return std::nullopt;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // Unlocked before completing, so that the lanes can go on while the completion runs.
        lock.unlock();
        if (auto e = complete(step)) return e;
    }
}

std::optional<CopyError> WritePipeline::complete(Step& step) {
    if (failed_) return failed_;
    if (!step.bytes.empty()) {
        // Two writes side by side count their common time once.
        const auto from = std::max(step.start, counted_until_);
        // Writes at 0 to 10 ms and 4 to 14 ms add 10 and then 4, giving 14 rather than 20. One
        // that ran from 2 to 8 ms would add nothing after the first. A failed write's time counts
        // too, but its bytes do not.
        if (step.end > from) stats_.write_time += step.end - from;
        counted_until_ = std::max(counted_until_, step.end);
        if (!step.result) {
            failed_ = write_error(step.offset, step.result.error());
            return failed_;
        }
        stats_.written_bytes += step.bytes.size();
        // Until this is set, give empties the queue before adding a step. A step without bytes
        // does not set it.
        wrote_ = true;
    }
    if (step.done) {
        if (auto e = step.done()) {
            failed_ = e;
            return failed_;
        }
    }
    return std::nullopt;
}

}  // namespace kd
