// The fixed VHD: the disk's bytes padded to a whole MiB, then a 512-byte footer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

// The virtual size of a fixed VHD for a source of `size` bytes: the first whole MiB at or above
// it that the footer's geometry covers exactly (below the geometry's limit), so that a reader
// sizing the disk by its geometry sees all of it.
std::uint64_t fixed_vhd_padded_size(std::uint64_t size);

CreateResult<CreatedImage> create_fixed_vhd(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size);

// Continues the fixed VHD an interrupted run left at `path`, from its checkpoint's state.
CreateResult<CreatedImage> continue_fixed_vhd(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size, const WriterState& state);

OpenResult<std::unique_ptr<ImageSource>> open_fixed_vhd(const std::string& path);

}  // namespace kd
