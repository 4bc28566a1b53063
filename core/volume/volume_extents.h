// Where a volume lies, read from the VOLUME_DISK_EXTENTS answer of its device.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/volume/volume_info.h"

namespace kd {

// The records that fit in the answer, up to the count it gives, keeping those whose offset and
// length are not negative. An answer shorter than 32 bytes tells nothing.
std::vector<VolumeExtent> read_volume_extents(std::span<const std::byte> answer);

}  // namespace kd
