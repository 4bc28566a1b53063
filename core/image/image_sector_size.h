// The logical sector size of the disk an image holds. Most formats record none (their readers
// say 512): a disk of 4096-byte sectors is then known by its partition table, whose GPT header
// sits at byte 4096.
#pragma once

#include <cstdint>

#include "core/image/image_source.h"

namespace kd {

std::uint32_t image_sector_size(ImageSource& image);

}  // namespace kd
