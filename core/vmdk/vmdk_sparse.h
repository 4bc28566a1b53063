// The monolithicSparse VMDK: one file with a header, an embedded descriptor, two copies of the
// grain directory and tables, and 64 KiB grains in the order they were first written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

CreateResult<CreatedImage> create_sparse_vmdk(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size);

// Opens a hosted sparse extent (a file that begins with "KDMV").
OpenResult<std::unique_ptr<ImageSource>> open_sparse_vmdk(const std::string& path);

}  // namespace kd
