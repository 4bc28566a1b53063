// The write interface of every clone target: the image writers and the physical disk alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image/image_source.h"
#include "core/image/writer_state.h"
#include "platform/result.h"

namespace kd {

// Errors are HRESULTs: a Win32 failure as 0x80070000 plus its code; a range that overflows or
// ends beyond `size` as 0x80070026 (ERROR_HANDLE_EOF), touching nothing; a read that meets the
// end of the file early, and any other failure without a Win32 code, as 0x8007000D.
class ImageSink {
  public:
    virtual ~ImageSink() = default;

    // Writes all of `bytes` at byte `offset` of the virtual disk.
    virtual Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
    // A target that takes a second write while one is in progress (a disk opened twice: a
    // synchronous handle moves one transfer at a time) writes through `write_beside`, on
    // another thread than `write_at`'s, never at an overlapping range.
    virtual bool takes_write_beside() const { return false; }
    virtual Result<void> write_beside(std::uint64_t /*offset*/,
                                      std::span<const std::byte> /*bytes*/) {
        return fail(win32_error(50));
    }
    // Fills `buffer` from byte `offset` of the virtual disk (read-back and verification).
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t sector_size() const = 0;
    virtual bool is_image() const = 0;
    // Network reconnections of the target.
    virtual std::uint32_t reconnects() const = 0;
    // Writes continued after a partial transfer.
    virtual std::uint32_t short_writes() const = 0;
    // A disk target checks that it is still offline and remembers `position` the first time it
    // is found online.
    virtual Result<void> check_offline(std::uint64_t position) = 0;
    virtual std::optional<std::uint64_t> online_at() const = 0;
    // Writes what makes the image complete (index, tables, footer, descriptor). Called once,
    // after the last write and before verification.
    virtual Result<void> finish() = 0;
    // The byte ranges the target holds data for, when it can tell; the rest reads as zeros.
    // Verification need not read what neither side holds.
    virtual AllocatedRanges allocated_ranges() { return std::nullopt; }
    // Makes everything written so far durable and says what a later run needs to continue
    // writing this target. A target that cannot be continued fails with ERROR_NOT_SUPPORTED.
    virtual Result<WriterState> checkpoint() { return fail(win32_error(50)); }
    // Whether what was written after a checkpoint stays in the target however it is continued
    // (nothing can cut it back): the copy then writes nowhere beyond a fence that the last
    // checkpoint recorded, and a continued run clears up to that fence.
    virtual bool keeps_stale_writes() const { return false; }
    // A continued image: drops what the interrupted run wrote after its checkpoint (all of it
    // lies below `fence`), so that the image holds what the checkpoint recorded and reads zeros
    // from `frontier` on.
    virtual Result<void> forget_beyond(std::uint64_t /*frontier*/, std::uint64_t /*fence*/) {
        return fail(win32_error(50));
    }
};

// The part every image writer shares: an image, no short writes (its file completes partial
// transfers itself), no offline state. A writer whose file sits on a share counts the file's
// reconnections.
class ImageWriter : public ImageSink {
  public:
    bool is_image() const final { return true; }
    std::uint32_t reconnects() const override { return 0; }
    std::uint32_t short_writes() const final { return 0; }
    Result<void> check_offline(std::uint64_t) final { return {}; }
    std::optional<std::uint64_t> online_at() const final { return std::nullopt; }
};

}  // namespace kd
