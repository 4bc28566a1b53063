/*
 * Reads the extent count from the header, then decodes the fixed-size little-endian records that
 * follow it.
 */
#include "core/volume/volume_extents.h"

#include <algorithm>
#include <cstdint>

#include "platform/byte_order.h"
#include "platform/volume_ioctl.h"

namespace kd {

std::vector<VolumeExtent> read_volume_extents(std::span<const std::byte> answer) {
    namespace vde = sys::volume_disk_extents;
    namespace de = sys::disk_extent;
    std::vector<VolumeExtent> extents;
    // Also keeps the subtraction below from wrapping around on a short answer.
    if (answer.size() < vde::minimum_size) return extents;
    const auto count = bytes::load_le<std::uint32_t>(answer.data() + vde::count);
    // The count is not relied on alone: with an 8-byte header and 24-byte records, 60 bytes hold
    // (60 - 8) / 24 = 2 whole records, even if the count says 5.
    const std::size_t fitting = (answer.size() - vde::header_size) / de::size;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, fitting); ++i) {
        const std::byte* record = answer.data() + vde::header_size + i * de::size;
        const auto offset = bytes::load_le<std::int64_t>(record + de::starting_offset);
        const auto length = bytes::load_le<std::int64_t>(record + de::extent_length);
        // The fields are signed; cast to unsigned, a negative one would become a huge position or
        // length.
        if (offset < 0 || length < 0) continue;
        extents.push_back(VolumeExtent{bytes::load_le<std::uint32_t>(record + de::disk_number),
                                       static_cast<std::uint64_t>(offset),
                                       static_cast<std::uint64_t>(length)});
    }
    return extents;
}

}  // namespace kd
