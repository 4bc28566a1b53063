// The names Windows cannot give a file: control characters and the reserved punctuation, a
// trailing dot or space (which the system silently drops, so the file would get another name),
// and the names of devices (CON, NUL, COM1, ... with any extension).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd {

// Why `name` (one path component) cannot be a file's name, as a sentence; nothing when it can.
std::optional<std::string> windows_file_name_problem(std::string_view name);

// The last component of a path, either separator.
std::string_view last_path_component(std::string_view path);

}  // namespace kd
