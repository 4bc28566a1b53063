// Which names the browser offers as disk images, and which file names a new image may take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd {

// A file whose extension (ASCII case ignored) is one a disk image is stored under.
bool is_image_file_name(std::string_view name);
// A folder that is a virtual machine bundle holding its disk.
bool is_image_folder_name(std::string_view name);

// Why a new image cannot be called `name` ("the file needs a name.", "a file name cannot
// contain '{}'."), or nothing; `name` loses its leading dots first.
std::optional<std::string> file_name_problem(std::string& name);

}  // namespace kd
