// The declared faults as the emulated machine meets them while it runs: which transfer fails or
// comes up short, and when a network outage begins and which handles it cuts off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/emulated/fault_description.h"
#include "platform/emulated/machine_clock.h"
#include "platform/result.h"

namespace kd::emulated {

class FaultPlan {
  public:
    FaultPlan(FaultDescription faults, const MachineClock& clock);

    // Machine time now, to stamp a file handle with when it is opened.
    std::int64_t now_us() const { return clock_.now_us(); }

    // Opening a file (its fault_path) for the transfers in `kinds` (a mask; 0 for metadata)
    // fails while a network outage covers it, or when an open error does.
    Result<void> open_file(const std::filesystem::path& file, unsigned kinds);
    // Any use of a file handle opened at `opened_us`: fails while an outage covers the file,
    // and ever after if the outage began while the handle was open.
    Result<void> use_file(const std::filesystem::path& file, std::int64_t opened_us);
    // A transfer on a file handle: may begin an outage waiting for its byte, then as
    // use_file and transfer.
    Result<std::size_t> file_transfer(const std::filesystem::path& file, std::int64_t opened_us,
                                      TransferKind kind, std::uint64_t offset, std::size_t length);
    // A transfer of `length` bytes at `offset` of a disk or a file: the error it fails with, or
    // how many bytes it may move. A transfer that completes the Ctrl+C count returns after the
    // console's control handlers have run.
    Result<std::size_t> transfer(const FaultTarget& target, TransferKind kind, std::uint64_t offset,
                                 std::size_t length);
    // Whether a write of `length` bytes at `offset`, already allowed, is to be acknowledged
    // without storing anything.
    bool drops_write(const FaultTarget& target, std::uint64_t offset, std::size_t length);
    // Whether the completed write of `length` bytes at `offset` of disk `disk` brings the disk
    // back online (once).
    bool comes_online(std::uint32_t disk, std::uint64_t offset, std::size_t length);
    // After a completed read of `length` bytes at `offset` of disk `disk`: the ranges (offset,
    // length) whose bytes change now.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> changes_after_read(std::uint32_t disk,
                                                                            std::uint64_t offset,
                                                                            std::size_t length);
    // The error every use of disk `disk` fails with once it has been removed.
    std::optional<std::uint32_t> removed(std::uint32_t disk) const;
    // SetEndOfFile to `size` bytes on a disk or a file: the error it fails with, if any.
    Result<void> grow(const FaultTarget& target, std::uint64_t size) const;

    // FlushFileBuffers on a disk or a file: the error it fails with, if any.
    Result<void> flush(const FaultTarget& target);

  private:
    // The error of an outage on `file` that has begun and still lasts, or that began while a
    // handle opened at `opened_us` was open (no handle: nothing).
    std::optional<std::uint32_t> outage_error(const std::filesystem::path& file,
                                              std::optional<std::int64_t> opened_us) const;

    FaultDescription faults_;
    const MachineClock& clock_;
    mutable std::mutex mutex_;
    // When each outage began (machine microseconds), once it has.
    std::vector<std::optional<std::int64_t>> outage_starts_;
    // Per fault: whether it has happened, and how often a changing range has been read.
    std::vector<bool> came_online_;
    std::vector<std::uint32_t> reads_seen_;
    std::vector<bool> removed_;
    std::uint32_t ctrl_c_transfers_ = 0;
};

}  // namespace kd::emulated
