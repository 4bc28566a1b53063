// How a volume of a disk is named in messages, and which volumes lie on a disk.
#pragma once

#include <cstdint>
#include <string>

#include "core/volume/volume_info.h"

namespace kd {

// Its first mount point, else its volume GUID path.
std::string volume_label(const VolumeInfo& volume);

// Whether one of the volume's extents lies on disk `number`.
bool lies_on_disk(const VolumeInfo& volume, std::uint32_t number);

// The volume's device path: the GUID path without trailing backslashes.
std::string volume_device_path(const VolumeInfo& volume);

}  // namespace kd
