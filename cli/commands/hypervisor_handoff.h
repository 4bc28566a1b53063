// After a clone to an image: the hypervisor guidance for the image's format, tailored to the
// source disk. Printed only for a physical-disk source whose card can be read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/image/image_format.h"

namespace kd {

// `source_disk`: the source's disk number, nothing for an image source. Never fails: a source
// that cannot be read gives no guidance, a failed BitLocker or volume query no BitLocker item.
void print_guidance(std::optional<std::uint32_t> source_disk, std::string_view target_path,
                    ImageFormat format, bool compressed,
                    const std::function<void(std::string_view)>& say);

}  // namespace kd
