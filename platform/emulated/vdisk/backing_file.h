// The file behind a virtual disk: exact positioned transfers, growth without writing zeros, and
// the lock that stands for Windows' sharing rules (shared while read, exclusive while open for
// writing), which also holds between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.h"

namespace kd::emulated {
class FaultPlan;
}

namespace kd::emulated::vdisk {

class BackingFile {
  public:
    // An existing file; a file locked against this use is a sharing violation.
    static Result<BackingFile> open(const std::filesystem::path& path, bool writable);
    // A new file (fails when it exists), open for writing.
    static Result<BackingFile> create_new(const std::filesystem::path& path);

    BackingFile(BackingFile&& other) noexcept;
    BackingFile& operator=(BackingFile&& other) noexcept;
    BackingFile(const BackingFile&) = delete;
    BackingFile& operator=(const BackingFile&) = delete;
    ~BackingFile();

    const std::filesystem::path& path() const { return path_; }
    bool writable() const { return writable_; }

    // The whole range or an error; a range past the end of the file is ERROR_HANDLE_EOF.
    Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) const;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> data);
    // Grows the file to `length` bytes; the new part reads as zeros and is not written.
    Result<void> extend_to(std::uint64_t length);
    // Whether the file's volume has room for it to grow to `length` bytes (a write beyond its
    // end then grows it).
    Result<void> can_grow_to(std::uint64_t length);
    Result<std::uint64_t> length() const;
    Result<void> sync();

    // From now on writes, growth and syncs meet the machine's faults declared for this file (a
    // full disk, failing flushes, I/O errors, lost writes), as the file system would fail them
    // under the virtual disk service.
    void watch_faults(FaultPlan& plan) { faults_ = &plan; }

  private:
    BackingFile(int fd, std::filesystem::path path, bool writable)
        : fd_(fd), path_(std::move(path)), writable_(writable) {}

    int fd_ = -1;
    std::filesystem::path path_;
    bool writable_ = false;
    FaultPlan* faults_ = nullptr;
};

}  // namespace kd::emulated::vdisk
