// SetFilePointerEx arithmetic shared by the emulated devices (disks and volumes).
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "platform/sys.h"

namespace kd::emulated {

// The new position of a device at `position` of `size` bytes moved by `distance` from `from`;
// a position before the start fails with ERROR_NEGATIVE_SEEK, as on Windows.
inline Result<std::uint64_t> seek_position(std::uint64_t position, std::uint64_t size,
                                           std::int64_t distance, sys::SeekFrom from) {
    std::int64_t base = 0;
    if (from == sys::SeekFrom::Current) base = static_cast<std::int64_t>(position);
    if (from == sys::SeekFrom::End) base = static_cast<std::int64_t>(size);
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, distance, &target) || target < 0)
        return fail(win32_error(win32::ERROR_NEGATIVE_SEEK));
    return static_cast<std::uint64_t>(target);
}

}  // namespace kd::emulated
