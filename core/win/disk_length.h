// The length of a raw disk, as the disk itself reports it.
#pragma once

#include <cstdint>

#include "core/win/device_handle.h"

namespace kd {

// IOCTL_DISK_GET_LENGTH_INFO into an 8-byte GET_LENGTH_INFORMATION (the handle needs read
// access). A failure, a short answer or a negative length gives 0.
std::uint64_t disk_length(const DeviceHandle& device);

}  // namespace kd
