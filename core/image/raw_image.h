// The sparse raw image: the disk's bytes as a sparse file, and its reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

CreateResult<CreatedImage> create_raw_image(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size);

// Continues the raw image an interrupted run left at `path`: its length is the disk's.
CreateResult<CreatedImage> continue_raw(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, const WriterState& state);

// A file whose length is a non-zero multiple of 512, read as a disk from byte zero.
OpenResult<std::unique_ptr<ImageSource>> open_raw_image(const std::string& path);

}  // namespace kd
