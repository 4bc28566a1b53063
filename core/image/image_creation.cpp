/*
 * Turns a path already in use into a refusal before a file is created, and gives a failure of the
 * creation itself a message that names the path.
 */
#include "core/image/image_creation.h"

#include "platform/sys.h"

namespace kd {

bool path_exists(const std::string& path) {
    return sys::host().file_attribute_data(path).has_value();
}

std::optional<ImageCreateError> refuse_existing(const std::string& path) {
    if (!path_exists(path)) return std::nullopt;
    return ImageCreateError{ImageCreateError::Kind::Exists, already_exists_message(path)};
}

CreateResult<ImageFile> create_image_file(const std::string& path) {
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    // Something can still appear at `path` after the check, so this step needs its own error
    // handling.
    auto file = ImageFile::create_new(path);
    if (!file) return std::unexpected(file_system_error(path, file.error()));
    return std::move(*file);
}

}  // namespace kd
