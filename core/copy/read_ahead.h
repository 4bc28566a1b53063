// Reads the chunks of a copy on a second thread, one chunk ahead of the caller, so that the
// source read of the next chunk overlaps the write and hashing of the current one. The caller
// still meets every chunk, and every read failure, in order.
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
    // Fills the buffer (one chunk long) with chunk `index`; a failure stops the reading.
    using ReadChunk =
        std::function<std::optional<CopyError>(std::size_t index, std::span<std::byte> buffer)>;

    ReadAhead(std::size_t count, ReadChunk read);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Chunk `index` is read into buffer `slot_of(index)`: what the read function works out
    // beside the bytes (a fingerprint) can be kept per slot by the caller, and is the caller's
    // to use with the chunk.
    static constexpr std::size_t slots = 2;
    static constexpr std::size_t slot_of(std::size_t index) { return index % slots; }

    // The next chunk, in order: its buffer stays the caller's until the following call. A read
    // failure is returned instead, and nothing after it is read.
    std::expected<std::span<std::byte>, CopyError> next();

    // Stops the reading thread; after it, `read_time` is final.
    void stop();
    std::chrono::nanoseconds read_time() const { return read_time_; }

  private:
    void run();

    std::size_t count_;
    ReadChunk read_;
    AlignedBuffer buffers_[slots];
    std::optional<CopyError> errors_[slots];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;    // chunks the thread has finished
    std::size_t released_ = 0;  // chunks the caller is done with
    std::size_t taken_ = 0;     // chunks handed to the caller
    bool stopping_ = false;
    std::chrono::nanoseconds read_time_{};
    std::thread thread_;
};

}  // namespace kd
