#include "core/bitmap/bitmap_error.h"

#include <fmt/format.h>

namespace kd {

BitmapError not_ntfs_error() {
    return {BitmapError::Kind::NotNtfs, "the volume is not NTFS, so it has no volume bitmap"};
}

BitmapError geometry_error(std::uint32_t bytes_per_sector, std::uint32_t sectors_per_cluster) {
    return {BitmapError::Kind::ImplausibleGeometry,
            fmt::format("the boot sector reports {} bytes per sector and {} sectors per cluster, "
                        "which cannot be right",
                        bytes_per_sector, sectors_per_cluster)};
}

BitmapError bitmap_unreadable_error(const Error& e) {
    return {BitmapError::Kind::BitmapUnreadable,
            fmt::format("the volume bitmap could not be read: {}", e.message())};
}

BitmapError boot_sector_unreadable_error(const Error& e) {
    return {BitmapError::Kind::BootSectorUnreadable,
            fmt::format("the boot sector could not be read: {}", e.message())};
}

}  // namespace kd
