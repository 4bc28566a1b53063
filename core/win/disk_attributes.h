// The disk attributes (IOCTL_DISK_GET_DISK_ATTRIBUTES / IOCTL_DISK_SET_DISK_ATTRIBUTES): asked
// about on demand by disk number, or read and changed through a handle the caller holds.
#pragma once

#include <cstdint>
#include <optional>

#include "core/win/device_handle.h"
#include "platform/result.h"

namespace kd {

// Whether disk `number` is offline / carries the read-only attribute. Any failure (the open,
// the control code, a short answer) answers false.
bool is_offline(std::uint32_t number);
bool is_read_only(std::uint32_t number);
// The attribute bits of disk `number`, opened for reading; nothing when it does not answer.
std::optional<std::uint64_t> disk_attributes_of(std::uint32_t number);

// The attribute bits of the disk behind `disk`. An answer shorter than the 16-byte record is
// ERROR_INVALID_DATA.
Result<std::uint64_t> read_disk_attributes(const DeviceHandle& disk);

// Sets (`on`) or clears the attribute bits of `mask` for this boot only (Persist = false). The
// handle needs read and write access.
Result<void> change_disk_attributes(const DeviceHandle& disk, std::uint64_t mask, bool on);

// Asks Windows to read the disk afresh (IOCTL_DISK_UPDATE_PROPERTIES).
Result<void> update_disk_properties(const DeviceHandle& disk);

}  // namespace kd
