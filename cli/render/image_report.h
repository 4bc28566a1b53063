// What an image of one of the program's own formats is: the format and the hypervisors it
// serves, its sizes, sectors and how much of the disk it holds.
#pragma once

#include <cstdint>
#include <string>

#include "core/image/image_detection.h"
#include "core/image/image_source.h"

namespace kd {

// The report as text, every line ending in "\n". `size` and `sector_size` are the reader's,
// `allocated` its allocated ranges (unknown: the whole disk will be read); `compressed`: some
// of its data is stored compressed.
std::string image_report(const DetectedImage& image, std::uint64_t size, std::uint32_t sector_size,
                         const AllocatedRanges& allocated, bool compressed = false);

}  // namespace kd
