// Splitting image paths as Windows does: \ and / both separate components.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// The final component of a path (empty when the path ends in a separator).
std::string_view final_component(std::string_view path);
// Everything before the final component, including its trailing separator (empty if none).
std::string_view folder_part(std::string_view path);

// `name` inside `folder`, joined with the separator the folder uses (\ if it has none) unless it
// already ends in one.
std::string path_inside(std::string_view folder, std::string_view name);

}  // namespace kd
