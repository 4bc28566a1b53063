// Which files the share scan takes for disk images, by the extension of their name.
#pragma once

#include <optional>
#include <string_view>

namespace kd {

struct ImageKind {
    enum class Family { Vhd, Vhdx, Checkpoint, Other };
    Family family = Family::Other;
    std::string_view shown;  // "VHD", "AVHDX (checkpoint)", "QCOW2", ...
    // Whether the virtual disk service reads its headers (VHD, VHDX and their checkpoints).
    bool headers_read() const { return family != Family::Other; }
};

// The kind a file name's extension (the text after its last dot, any case) names; nothing for
// another extension, a name without one, or a name whose only dot is its first character.
std::optional<ImageKind> image_kind_of(std::string_view file_name);

}  // namespace kd
