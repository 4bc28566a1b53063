// Facts about the running executable: where it lies and when it was built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// The folder that holds the running executable.
Result<std::string> exe_folder();
// The executable's last-write time as "YYYY-MM-DD HH:MM UTC"; empty when it cannot be read.
std::string build_date();
// A file name inside a folder, joined with the separator the folder already uses.
std::string join_path(std::string_view folder, std::string_view name);
// The parent folder of a path, or nothing when the path has none.
std::optional<std::string> parent_folder(std::string_view path);

}  // namespace kd
