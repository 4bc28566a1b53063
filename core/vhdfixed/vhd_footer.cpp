#include "core/vhdfixed/vhd_footer.h"

#include <algorithm>
#include <cstring>

#include "core/image/endian.h"

namespace kd {

ChsGeometry vhd_geometry(std::uint64_t bytes) {
    constexpr std::uint64_t max_sectors = 65535ull * 16 * 255;
    std::uint64_t total = bytes / 512;
    if (bytes >= 136'899'993'600ull) total = std::min(total, max_sectors);
    std::uint64_t sectors_per_track, heads, cylinder_heads;
    if (bytes >= 33'822'351'360ull) {
        sectors_per_track = 255;
        heads = 16;
        cylinder_heads = total / sectors_per_track;
    } else {
        sectors_per_track = 17;
        cylinder_heads = total / sectors_per_track;
        heads = std::max<std::uint64_t>((cylinder_heads + 1023) / 1024, 4);
        if (cylinder_heads >= heads * 1024 || heads > 16) {
            sectors_per_track = 31;
            heads = 16;
            cylinder_heads = total / sectors_per_track;
        }
        if (cylinder_heads >= heads * 1024) {
            sectors_per_track = 63;
            heads = 16;
            cylinder_heads = total / sectors_per_track;
        }
    }
    return {static_cast<std::uint16_t>(cylinder_heads / heads), static_cast<std::uint8_t>(heads),
            static_cast<std::uint8_t>(sectors_per_track)};
}

std::uint32_t vhd_checksum(const VhdFooter& footer) {
    std::uint32_t sum = 0;
    for (std::byte b : footer)
        sum += std::to_integer<std::uint32_t>(b);
    return ~sum;
}

VhdFooter fixed_vhd_footer(std::uint64_t size, std::uint32_t time_stamp,
                           const GuidBytes& unique_id) {
    VhdFooter f{};
    std::byte* p = f.data();
    std::memcpy(p, "conectix", 8);
    store_be<std::uint32_t>(p + 8, 0x00000002);          // features
    store_be<std::uint32_t>(p + 12, 0x00010000);         // file format version
    store_be<std::uint64_t>(p + 16, ~std::uint64_t{0});  // no dynamic header
    store_be<std::uint32_t>(p + 24, time_stamp);
    std::memcpy(p + 28, "kvd ", 4);               // creator application
    store_be<std::uint32_t>(p + 32, 0x00010000);  // creator version
    std::memcpy(p + 36, "Wi2k", 4);               // creator host OS
    store_be<std::uint64_t>(p + 40, size);        // original size
    store_be<std::uint64_t>(p + vhd_current_size_offset, size);
    const ChsGeometry chs = vhd_geometry(size);
    store_be<std::uint16_t>(p + 56, chs.cylinders);
    p[58] = static_cast<std::byte>(chs.heads);
    p[59] = static_cast<std::byte>(chs.sectors_per_track);
    store_be<std::uint32_t>(p + vhd_disk_type_offset, vhd_disk_type_fixed);
    std::memcpy(p + 68, unique_id.data(), unique_id.size());
    store_be<std::uint32_t>(p + vhd_checksum_offset, vhd_checksum(f));
    return f;
}

}  // namespace kd
