/*
 * Classifies names by their extension alone, and strips and checks the name proposed for a new
 * image.
 */
#include "cli/browser/image_names.h"

#include <fmt/format.h>

#include <array>

#include "cli/console/text.h"
#include "core/image/windows_file_name.h"

namespace kd {
namespace {

// Lower case, because extension_of folds its result. The count must match the entries: a larger
// one would leave empty views, which equal the empty extension of a name without a dot.
constexpr std::array<std::string_view, 18> image_extensions = {
    "dd",  "vhd", "qed",  "vdi",  "hdd",  "hds",  "img",  "raw",   "bin",
    "dsk", "ima", "vhdx", "avhd", "vmdk", "qcow", "disk", "avhdx", "qcow2"};

std::string extension_of(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string out(name.substr(dot + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_image_file_name(std::string_view name) {
    const std::string ext = extension_of(name);
    if (ext == "image") return true;
    for (std::string_view known : image_extensions)
        if (ext == known) return true;
    return false;
}

bool is_image_folder_name(std::string_view name) {
    return extension_of(name) == "vmwarevm";
}

std::optional<std::string> file_name_problem(std::string& name) {
    const auto first = name.find_first_not_of('.');
    // "..disk.img" becomes "disk.img"; a name made only of dots is erased whole and refused on the
    // next line.
    name.erase(0, first == std::string::npos ? name.size() : first);
    if (name.empty()) return "the file needs a name.";
    return windows_file_name_problem(name);
}

}  // namespace kd
