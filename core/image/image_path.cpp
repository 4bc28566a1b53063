#include "core/image/image_path.h"

namespace kd {

std::string_view final_component(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder_part(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string path_inside(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    // The separator the folder already uses, so that a path stays in one style.
    const auto last = folder.find_last_of("\\/");
    const char separator = last == std::string_view::npos ? '\\' : folder[last];
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += separator;
    joined += name;
    return joined;
}

}  // namespace kd
