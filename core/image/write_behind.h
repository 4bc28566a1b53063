// Writes a file's data out to the storage in the background while the file is still being
// written, so that the flush that finishes the file finds little left to write: a copy into
// the system cache runs far ahead of the storage, and the cache keeps what it holds until asked.
// It flushes through a handle of its own, so the writer's handle stays the writer's alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.h"
#include "platform/sys.h"

namespace kd {

class WriteBehind {
  public:
    explicit WriteBehind(std::string path);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Bytes written between two background flushes.
    static constexpr std::uint64_t flush_interval = std::uint64_t{64} << 20;

    // Counts bytes the writer wrote; starts a flush in the background once enough have gathered
    // since the last one (never more than one at a time).
    void wrote(std::uint64_t bytes);
    // Waits for the flush in flight; the first background flush that failed is returned (once),
    // so that the writer's own flush reports it: what it wrote may not have reached the storage.
    // After a failure (or a dropped connection) nothing more is flushed in the background.
    Result<void> settle();

  private:
    void run();
    void flush_once();

    std::string path_;
    std::uint64_t gathered_ = 0;  // the writer's: bytes since the last request
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool flushing_ = false;
    bool stopping_ = false;
    bool given_up_ = false;  // no handle of its own, or a flush failed: nothing more is tried
    std::optional<Error> failure_;
    sys::OwnedHandle handle_;
    std::thread thread_;
};

}  // namespace kd
