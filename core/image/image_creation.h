// The steps every image writer takes when it creates its files, and what a creation returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/image/image_format.h"
#include "core/image/image_sink.h"

namespace kd {

// A new image and the facts its creation report needs.
struct CreatedImage {
    std::unique_ptr<ImageSink> sink;
    ImageFormat format = ImageFormat::Raw;
    std::uint64_t virtual_size = 0;
    // Formats whose data file has the full virtual length: whether it was made sparse, and the
    // file's full length.
    std::optional<bool> sparse;
    std::uint64_t file_length = 0;
    std::uint64_t padding = 0;   // VhdFixed: bytes added to reach a whole MiB
    std::string data_file_name;  // VmdkFlat: the name of the data file beside the descriptor
    bool compressed = false;     // Qcow2 with compressed clusters, a stream-optimised Vmdk
};

// Whether anything (file or folder) exists at `path`. A path that cannot be looked up counts as
// absent: the create-new step still never overwrites.
bool path_exists(const std::string& path);

// The existence refusal for `path`, if it exists.
std::optional<ImageCreateError> refuse_existing(const std::string& path);

// Creates a file of a format (create-new) after the existence check; a failure reads
// "{path}: {error}".
CreateResult<ImageFile> create_image_file(const std::string& path);

}  // namespace kd
