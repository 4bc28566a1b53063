#include "core/copy/read_ahead.h"

#include <algorithm>

#include "core/copy/copy_constants.h"

namespace kd {

ReadAhead::ReadAhead(std::size_t count, ReadChunk read, std::size_t held)
    : count_(count),
      read_(std::move(read)),
      slots_(std::clamp<std::size_t>(held + 1, 2, max_slots)),
      buffers_{AlignedBuffer(0), AlignedBuffer(0), AlignedBuffer(0)} {
    // No more buffers than chunks.
    for (std::size_t i = 0; i < std::min(slots_, count_); ++i)
        buffers_[i] = AlignedBuffer(chunk_bytes);
    if (count_ > 0) thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    stop();
}

void ReadAhead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
    for (std::size_t i = 0; i < count_; ++i) {
        {
            std::unique_lock lock(mutex_);
            // Chunk i reuses the buffer of chunk i - slots, once the caller gave it back.
            changed_.wait(lock, [&] { return stopping_ || i < released_ + slots_; });
            if (stopping_) return;
        }
        const auto start = std::chrono::steady_clock::now();
        auto error = read_(i, slot_of(i), buffers_[slot_of(i)].bytes());
        read_time_ += std::chrono::steady_clock::now() - start;
        const bool failed = error.has_value();
        {
            std::lock_guard lock(mutex_);
            errors_[slot_of(i)] = std::move(error);
            filled_ = i + 1;
        }
        changed_.notify_all();
        if (failed) return;
    }
}

std::expected<std::span<std::byte>, CopyError> ReadAhead::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > taken_; });
    const std::size_t slot = slot_of(taken_);
    ++taken_;
    if (errors_[slot]) return std::unexpected(*errors_[slot]);
    return buffers_[slot].bytes();
}

void ReadAhead::release() {
    {
        std::lock_guard lock(mutex_);
        if (released_ < taken_) ++released_;
    }
    changed_.notify_all();
}

}  // namespace kd
