/*
 * Looks up the lower-cased text after a name's last dot in a fixed table.
 */
#include "core/remote/image_kind.h"

#include <array>
#include <string>

#include "core/text/lower_case.h"

namespace kd {
namespace {

using Family = ImageKind::Family;

struct Extension {
    std::string_view extension;
    ImageKind kind;
};

// Keys are lower case without the dot, since the lookup compares exactly. The size must equal the
// number of rows: a spare empty row would match a name ending in a dot.
constexpr std::array<Extension, 10> extensions{{
    {"vhd", {Family::Vhd, "VHD"}},
    {"vhdx", {Family::Vhdx, "VHDX"}},
    {"avhdx", {Family::Checkpoint, "AVHDX (checkpoint)"}},
    {"avhd", {Family::Checkpoint, "AVHDX (checkpoint)"}},
    {"qcow2", {Family::Other, "QCOW2"}},
    {"vmdk", {Family::Other, "VMDK"}},
    {"vdi", {Family::Other, "VDI"}},
    {"hds", {Family::Other, "Parallels"}},
    {"img", {Family::Other, "RAW"}},
    {"raw", {Family::Other, "RAW"}},
}};

}  // namespace

std::optional<ImageKind> image_kind_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // Without the first test, `npos + 1` would wrap to 0 and a bare "vhd" would pass as its own
    // extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string extension = lower_case(file_name.substr(dot + 1));
    for (const Extension& e : extensions) {
        if (e.extension == extension) return e.kind;
    }
    return std::nullopt;
}

}  // namespace kd
