// Opening a virtual disk image by path: the format from the file's content (or as asked), a
// differencing image's parents opened read-only behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/emulated/vdisk/virtual_image.h"

namespace kd::emulated::vdisk {

// `device_id` is VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN (detect), _VHD or _VHDX; a file of
// another format than asked is not recognised.
Result<std::shared_ptr<VirtualImage>> open_virtual_image(const std::filesystem::path& path,
                                                         std::uint32_t device_id, bool writable);

}  // namespace kd::emulated::vdisk
