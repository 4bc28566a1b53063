/*
 * Flushes a file from a background thread while its writer goes on writing. wrote() counts bytes
 * and requests a flush once enough have gathered, run() carries it out through a handle of its
 * own, and settle() waits for it and hands over any failure. The flags and the failure are shared
 * under the mutex; the byte count is not, so wrote() belongs to one thread.
 */
#include "core/image/write_behind.h"

#include "core/win/device_handle.h"

namespace kd {

WriteBehind::WriteBehind(std::string path) : path_(std::move(path)) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteBehind::wrote(std::uint64_t bytes) {
    gathered_ += bytes;
    if (gathered_ < flush_interval) return;
    {
        std::lock_guard lock(mutex_);
        // Returning here keeps the count, so the next call after the flush asks again.
        if (given_up_ || flushing_ || requested_) return;  // the one in flight takes these too
        requested_ = true;
    }
    gathered_ = 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

Result<void> WriteBehind::settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !flushing_ && !requested_; });
    if (!failure_) return {};
    // Moved out, so a failure is reported once.
    Error e = std::move(*failure_);
    failure_.reset();
    return fail(std::move(e));
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || requested_; });
        if (stopping_) return;
        // Both flags change under one lock, so settle() cannot see the request gone before the
        // flush shows as running.
        requested_ = false;
        flushing_ = true;
        // Unlocked during the flush, so wrote() need not wait for storage.
        lock.unlock();
        flush_once();
        lock.lock();
        flushing_ = false;
        changed_.notify_all();
    }
}

void WriteBehind::flush_once() {
    if (handle_.get() == sys::invalid_handle) {
        auto h = sys::host().create_file(path_, sys::GENERIC_WRITE, sys::share_all,
                                         sys::OPEN_EXISTING, sys::FILE_ATTRIBUTE_NORMAL);
        if (!h) {
            std::lock_guard lock(mutex_);
            given_up_ = true;
            return;
        }
        handle_ = sys::OwnedHandle(*h);
    }
    auto r = sys::host().flush_file_buffers(handle_.get());
    if (r) return;
    std::lock_guard lock(mutex_);
    given_up_ = true;
    // A dropped connection is the writer's to ride out: its handle opens the file again and its
    // own flush decides. Anything else may have lost data the writer believes written.
    if (!failure_ && !is_network_drop(r.error().win32_code())) failure_ = r.error();
}

}  // namespace kd
