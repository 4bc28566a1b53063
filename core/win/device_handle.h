// An open disk, volume or file device. It remembers how it was opened so that it can be opened
// again, and counts reconnects and continued short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/sys.h"

namespace kd {

class DeviceHandle {
  public:
    DeviceHandle(std::string path, sys::Handle handle, std::uint32_t access, std::uint32_t flags);

    const std::string& path() const { return path_; }
    sys::Handle get() const { return handle_.get(); }
    std::uint32_t access() const { return access_; }
    std::uint32_t flags() const { return flags_; }
    bool unbuffered() const { return (flags_ & sys::FILE_FLAG_NO_BUFFERING) != 0; }

    // Successful reopens after a network error, and reads and writes continued after a short
    // transfer; each stops at 4,294,967,295.
    std::uint32_t reconnects() const { return reconnects_; }
    std::uint32_t short_reads() const { return short_reads_; }
    std::uint32_t short_writes() const { return short_writes_; }

  private:
    std::string path_;
    sys::OwnedHandle handle_;
    std::uint32_t access_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t reconnects_ = 0;
    std::uint32_t short_reads_ = 0;
    std::uint32_t short_writes_ = 0;
};

// The one way a disk, volume or file device is opened: CreateFileW with sharing for reading
// and writing, OPEN_EXISTING, the given access mask and flags.
Result<DeviceHandle> open_device(const std::string& path, std::uint32_t access,
                                 std::uint32_t flags);

// The largest output buffer query_device grows to.
inline constexpr std::uint32_t query_device_cap = 1u << 20;

// Issues a control code whose output size varies, starting with `initial_size` bytes and
// doubling (up to query_device_cap) while the device answers ERROR_INSUFFICIENT_BUFFER or
// ERROR_MORE_DATA. `input`, when not empty, is a STORAGE_PROPERTY_QUERY. Returns the bytes the
// device reported.
Result<std::vector<std::byte>> query_device(const DeviceHandle& device, std::uint32_t code,
                                            std::span<const std::byte> input,
                                            std::uint32_t initial_size);

}  // namespace kd
