// What the virtual disk service says about a VHD or VHDX: its type, sizes, sectors, identity and
// whether it stands alone or needs a parent.
#pragma once

#include <cstdint>
#include <string>

#include "core/vdisk/image_headers.h"

namespace kd {

// The report as text, every line ending in "\n". A header the service did not answer reads
// "(not reported)".
std::string header_report(const std::string& path, const ImageHeaders& headers);

// "{1024 units} / {1000 units} ({grouped} bytes)": the shape of the "Virtual" lines.
std::string virtual_size_text(std::uint64_t bytes);
// "{1024 units} ({grouped} bytes)": the shape of the "On disk" lines.
std::string file_size_text(std::uint64_t bytes);

}  // namespace kd
