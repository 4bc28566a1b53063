// How a new hosted VMDK extent begins: its header sector, then its embedded descriptor padded
// to the sectors reserved for it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/vmdk/vmdk_layout.h"

namespace kd {

// Writes both in one write; the descriptor names the file by the last component of `path`.
CreateResult<void> write_vmdk_head(ImageFile& file, const std::string& path,
                                   const std::array<std::byte, 512>& header,
                                   const VmdkLayout& layout, std::string_view create_type);

}  // namespace kd
