// Reads the chunks of a copy on a second thread, one chunk ahead of the caller, so that the
// source read of the next chunk overlaps the write and hashing of the current one. The caller
// still meets every chunk, and every read failure, in order, and gives each chunk's buffer back
// when it is done with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/copy/copy_error.h"
#include "core/win/aligned_buffer.h"

namespace kd {

class ReadAhead {
  public:
    // Fills the buffer (one chunk long) with chunk `index`, into buffer `slot`; a failure stops
    // the reading.
    using ReadChunk = std::function<std::optional<CopyError>(std::size_t index, std::size_t slot,
                                                             std::span<std::byte> buffer)>;

    // `held`: how many chunks the caller keeps at once (1 or 2: a chunk whose write is still in
    // flight is kept); one more buffer is read ahead.
    ReadAhead(std::size_t count, ReadChunk read, std::size_t held = 1);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Chunk `index` is read into buffer `slot_of(index)`: what the read function works out
    // beside the bytes (a fingerprint) can be kept per slot by the caller (at most `max_slots`),
    // and is the caller's to use with the chunk.
    static constexpr std::size_t max_slots = 3;
    std::size_t slot_of(std::size_t index) const { return index % slots_; }

    // The next chunk, in order: its buffer stays the caller's until it is released. A read
    // failure is returned instead, and nothing after it is read. The caller holds at most
    // `held` chunks when it asks.
    std::expected<std::span<std::byte>, CopyError> next();
    // The caller is done with the oldest chunk it holds.
    void release();

    // Stops the reading thread; after it, `read_time` is final.
    void stop();
    std::chrono::nanoseconds read_time() const { return read_time_; }

  private:
    void run();

    std::size_t count_;
    ReadChunk read_;
    std::size_t slots_;
    AlignedBuffer buffers_[max_slots];
    std::optional<CopyError> errors_[max_slots];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;    // chunks the thread has finished
    std::size_t released_ = 0;  // chunks the caller gave back
    std::size_t taken_ = 0;     // chunks handed to the caller
    bool stopping_ = false;
    std::chrono::nanoseconds read_time_{};
    std::thread thread_;
};

}  // namespace kd
