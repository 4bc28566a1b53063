// Compressing an image's clusters or grains on every core while the copy goes on: units are
// handed over in the order they are to be stored and come back in that order, so the file is
// still written front to back. Memory stays bounded: at most `capacity()` units are queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/image/inflate.h"

namespace kd {

// One unit on its way through the pool, and what became of it.
struct CompressionJob {
    enum class Outcome { Zeros, Compressed, AsIs };
    std::uint64_t unit = 0;
    std::vector<std::byte> input;  // the unit's bytes, filled by the writer
    std::vector<std::byte> output;
    std::size_t output_bytes = 0;  // Compressed: the stream's length in `output`
    Outcome outcome = Outcome::Zeros;
    bool done = false;
};

class CompressionPool {
  public:
    // `keep_only_smaller`: a unit whose stream would not be shorter than the unit comes back
    // AsIs (a format that can store it plainly); otherwise every unit holding data comes back
    // Compressed. A unit of zeros comes back Zeros. `threads` 0: one per core.
    CompressionPool(DeflateFraming framing, std::size_t unit_bytes, bool keep_only_smaller,
                    unsigned threads = 0);
    ~CompressionPool();  // what is still queued is dropped
    CompressionPool(const CompressionPool&) = delete;
    CompressionPool& operator=(const CompressionPool&) = delete;

    // A job whose `input` has room for a unit (contents unspecified: a recycled buffer).
    std::unique_ptr<CompressionJob> job();
    // Queues a filled job; the caller keeps `queued() < capacity()` by taking results first.
    void submit(std::unique_ptr<CompressionJob> job);
    // The oldest queued job once it is done; nothing when none is queued, or when it is not
    // done yet and `wait` is false.
    std::unique_ptr<CompressionJob> next_done(bool wait);
    // Gives a finished job's buffers back for reuse.
    void recycle(std::unique_ptr<CompressionJob> job);

    std::size_t queued() const;
    std::size_t capacity() const { return capacity_; }

  private:
    void work();

    const DeflateFraming framing_;
    const std::size_t unit_bytes_;
    const bool keep_only_smaller_;
    std::size_t capacity_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::unique_ptr<CompressionJob>> queue_;  // in submission order
    std::size_t started_ = 0;  // queue_[0, started_) are taken by a thread or done
    bool stopping_ = false;
    std::vector<std::unique_ptr<CompressionJob>> spare_;
    std::vector<std::thread> threads_;
};

}  // namespace kd
