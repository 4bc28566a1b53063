// Why a snapshotted volume gets no used-cluster map (it is then copied in full).
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace kd {

struct BitmapError {
    enum class Kind { NotNtfs, ImplausibleGeometry, BitmapUnreadable, BootSectorUnreadable };
    Kind kind;
    std::string message;
};

BitmapError not_ntfs_error();
BitmapError geometry_error(std::uint32_t bytes_per_sector, std::uint32_t sectors_per_cluster);
BitmapError bitmap_unreadable_error(const Error& e);
BitmapError boot_sector_unreadable_error(const Error& e);

}  // namespace kd
