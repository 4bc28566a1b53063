// A disk (or an attached virtual disk) read and written unbuffered at any offset and length:
// whole sectors from an aligned buffer go straight to the device, anything else through a
// bounce buffer that reads the sectors a write covers only in part.
#pragma once

#include <cstdint>
#include <span>

#include "core/win/aligned_buffer.h"
#include "core/win/device_handle.h"
#include "platform/result.h"

namespace kd {

class SectorDevice {
  public:
    SectorDevice(DeviceHandle device, std::uint64_t size, std::uint32_t sector_size);

    // A range beyond `size` fails with ERROR_HANDLE_EOF and moves nothing.
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer);

    std::uint64_t size() const { return size_; }
    std::uint32_t sector_size() const { return sector_; }
    const DeviceHandle& handle() const { return device_; }

  private:
    bool direct(std::uint64_t offset, std::size_t length, const void* data) const;
    std::span<std::byte> bounce(std::size_t length);  // grown to at least `length` bytes

    DeviceHandle device_;
    std::uint64_t size_ = 0;
    std::uint32_t sector_ = 512;
    AlignedBuffer bounce_{0};
};

}  // namespace kd
