// Volume control codes and the byte layout of their answers, as Windows lays them out on x64.
// The program's parsers read these layouts and the emulated machine writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/disk_ioctl.h"

namespace kd::sys {

inline constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = ctl_code(0x56, 0, 0, 0);
// File-system controls on a volume handle; none takes input or gives output.
inline constexpr std::uint32_t FSCTL_LOCK_VOLUME = ctl_code(0x09, 6, 0, 0);
inline constexpr std::uint32_t FSCTL_UNLOCK_VOLUME = ctl_code(0x09, 7, 0, 0);
inline constexpr std::uint32_t FSCTL_DISMOUNT_VOLUME = ctl_code(0x09, 8, 0, 0);

// VOLUME_DISK_EXTENTS: a 32-bit count, 4 bytes of padding, then `count` DISK_EXTENT records.
// A buffer smaller than the structure with one record (32 bytes) is refused; one that holds
// that much but not every record gets the count and the first record with ERROR_MORE_DATA.
namespace volume_disk_extents {
inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t count = 0;  // 32-bit NumberOfDiskExtents
inline constexpr std::size_t minimum_size = 32;
}  // namespace volume_disk_extents
namespace disk_extent {
inline constexpr std::size_t size = 24;
inline constexpr std::size_t disk_number = 0;      // 32-bit, then 4 bytes of padding
inline constexpr std::size_t starting_offset = 8;  // signed 64-bit, bytes
inline constexpr std::size_t extent_length = 16;   // signed 64-bit, bytes
}  // namespace disk_extent

}  // namespace kd::sys
