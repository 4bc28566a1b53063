// The VDI image: written dynamic with 1 MiB blocks; dynamic and fixed images are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

CreateResult<CreatedImage> create_vdi(const std::string& path, std::uint64_t size,
                                      std::uint32_t sector_size);

// Continues the VDI an interrupted run left at `path`, from its checkpoint's state.
CreateResult<CreatedImage> continue_vdi(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, const WriterState& state);

OpenResult<std::unique_ptr<ImageSource>> open_vdi(const std::string& path);

}  // namespace kd
