// The 512-byte footer of a fixed VHD.
#pragma once

#include <array>
#include <cstdint>

#include "core/image/image_identity.h"

namespace kd {

inline constexpr std::size_t vhd_footer_bytes = 512;
using VhdFooter = std::array<std::byte, vhd_footer_bytes>;

inline constexpr std::uint32_t vhd_disk_type_fixed = 2;
inline constexpr std::uint64_t vhd_footer_cookie_offset = 0;
inline constexpr std::uint64_t vhd_disk_type_offset = 60;
inline constexpr std::uint64_t vhd_current_size_offset = 48;
inline constexpr std::uint64_t vhd_checksum_offset = 64;

struct ChsGeometry {
    std::uint16_t cylinders = 0;
    std::uint8_t heads = 0;
    std::uint8_t sectors_per_track = 0;
    friend bool operator==(const ChsGeometry&, const ChsGeometry&) = default;
};

// The most a VHD geometry describes: 65535 cylinders, 16 heads, 255 sectors per track.
inline constexpr std::uint64_t vhd_largest_geometry_bytes = 65535ull * 16 * 255 * 512;

// The geometry the VHD format's own calculation gives for a disk of `bytes` bytes.
ChsGeometry vhd_geometry(std::uint64_t bytes);

// The one's complement of the byte sum of the footer, taken with the checksum field as it is.
std::uint32_t vhd_checksum(const VhdFooter& footer);

// The footer of a fixed disk of `size` bytes (original and current size both `size`).
VhdFooter fixed_vhd_footer(std::uint64_t size, std::uint32_t time_stamp,
                           const GuidBytes& unique_id);

}  // namespace kd
