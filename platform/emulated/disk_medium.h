// The bytes behind a disk that is not a plain image file: an attached virtual disk, whose
// sectors the virtual disk image maps to places in its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/result.h"

namespace kd::emulated {

class DiskMedium {
  public:
    virtual ~DiskMedium() = default;
    virtual std::uint64_t size() const = 0;  // bytes
    // Whole transfers inside size(), with the errors Windows reports for the disk.
    virtual Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual Result<void> write(std::uint64_t offset, std::span<const std::byte> data) = 0;
    virtual Result<void> flush() = 0;
};

}  // namespace kd::emulated
