// The qcow2 image: written as version 3 with 64 KiB clusters; versions 2 and 3 are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

// `compressed`: clusters that shrink are stored deflated.
CreateResult<CreatedImage> create_qcow2(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, bool compressed = false);

// Continues the qcow2 (`compressed`: one of compressed clusters) an interrupted run left at
// `path`, from its checkpoint's state.
CreateResult<CreatedImage> continue_qcow2(const std::string& path, std::uint64_t size,
                                          std::uint32_t sector_size, const WriterState& state,
                                          bool compressed);

OpenResult<std::unique_ptr<ImageSource>> open_qcow2(const std::string& path);

}  // namespace kd
