// The two disk attributes the program asks about on demand (IOCTL_DISK_GET_DISK_ATTRIBUTES).
#pragma once

#include <cstdint>

namespace kd {

// Whether disk `number` is offline / carries the read-only attribute. Any failure (the open,
// the control code, a short answer) answers false.
bool is_offline(std::uint32_t number);
bool is_read_only(std::uint32_t number);

}  // namespace kd
