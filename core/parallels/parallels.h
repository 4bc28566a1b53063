// The Parallels bundle: written as a folder with disk.hds and DiskDescriptor.xml; a disk.hds
// style file is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

// `path` names the bundle folder to create.
CreateResult<CreatedImage> create_parallels_bundle(const std::string& path, std::uint64_t size,
                                                   std::uint32_t sector_size);

// Opens the data file itself (disk.hds inside a bundle).
// Continues the bundle an interrupted run left at `path`, from its checkpoint's state.
CreateResult<CreatedImage> continue_parallels_bundle(const std::string& path, std::uint64_t size,
                                                     std::uint32_t sector_size,
                                                     const WriterState& state);

OpenResult<std::unique_ptr<ImageSource>> open_parallels_disk(const std::string& path);

}  // namespace kd
