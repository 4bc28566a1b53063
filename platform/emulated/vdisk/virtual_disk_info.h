// The answers of GetVirtualDiskInformation for an open image, in Windows' byte layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/emulated/vdisk/virtual_image.h"
#include "platform/result.h"

namespace kd::emulated::vdisk {

// The answer for one information version: sizes, identifier, parent location, storage type,
// provider subtype and physical sector size. Other versions are not supported; a parent
// location of an image without a parent is the wrong type of disk.
Result<std::vector<std::byte>> virtual_disk_info_answer(std::uint32_t version,
                                                        const VirtualImageFacts& facts,
                                                        std::uint64_t physical_size);

}  // namespace kd::emulated::vdisk
