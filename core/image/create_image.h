// Creating a new image with the program's own writer for its format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_format.h"

namespace kd {

// `format` is one of the program's own writers (not Vhdx or Vhd, which the virtual disk service
// creates); `size` and `sector_size` are the source's. With `staged`, every file is written under
// its partial name (publish_partial_image gives it the final one), and the image is refused when
// either name exists. With `compressed` (Qcow2 or Vmdk only), data is stored compressed: qcow2
// clusters as deflate streams, a VMDK as a streamOptimized extent.
CreateResult<CreatedImage> create_image(ImageFormat format, const std::string& path,
                                        std::uint64_t size, std::uint32_t sector_size,
                                        bool staged = false, bool compressed = false);

// "Creating {path} ...", printed after an empty line before any creation step.
std::string creating_image_line(const std::string& path);

// The lines that describe what a successful creation made.
std::vector<std::string> creation_report(const CreatedImage& created);

// The creation report line of a dynamic VHDX or VHD made by the virtual disk service.
inline constexpr std::string_view dynamic_image_report_line =
    "  a dynamic image: it grows only as far as the data written into it.";

}  // namespace kd
