// The flat VMDK: a text descriptor at the path and the disk's bytes one to one in a data file
// beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

CreateResult<CreatedImage> create_flat_vmdk(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size);

// Opens a descriptor (monolithicFlat or vmfs) and reads its single flat extent.
OpenResult<std::unique_ptr<ImageSource>> open_flat_vmdk(const std::string& path);

}  // namespace kd
