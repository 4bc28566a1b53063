/*
 * Derives a volume's display name, disk membership and device path from an already filled
 * VolumeInfo, without asking the system.
 */
#include "core/volume/volume_label.h"

#include <algorithm>

namespace kd {

std::string volume_label(const VolumeInfo& volume) {
    return volume.mount_points.empty() ? volume.volume_path : volume.mount_points.front();
}

bool lies_on_disk(const VolumeInfo& volume, std::uint32_t number) {
    return std::ranges::any_of(volume.extents,
                               [&](const VolumeExtent& e) { return e.disk_number == number; });
}

std::string volume_device_path(const VolumeInfo& volume) {
    std::string path = volume.volume_path;
    // With a trailing backslash the path would name the volume's root directory, not the volume
    // device that locking needs.
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

}  // namespace kd
