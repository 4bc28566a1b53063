// What kind of image a path names: detection by content, with a folder rule for bundles, and
// opening an image with its reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/image/image_errors.h"
#include "core/image/image_format.h"
#include "core/image/image_source.h"

namespace kd {

struct DetectedImage {
    ImageFormat format = ImageFormat::Raw;
    std::string path;          // as given
    std::string file;          // the file that was read: the path, or the one chosen inside it
    std::uint64_t length = 0;  // of that file
    std::optional<std::string> chosen;  // for a folder: the file chosen inside it
};

// Tests, in order: VHDX, dynamic VHD, sparse VMDK, qcow2, Parallels, VDI, VMDK text descriptor,
// a fixed-VHD footer at the end, and a raw sector multiple. A path under its partial name (an
// image a run has not finished) is refused unless `unfinished_allowed`; so are pipes, devices
// and empty files.
OpenResult<DetectedImage> detect_image_format(const std::string& path,
                                              bool unfinished_allowed = false);

// The single disk file a folder holds, or the one its first subfolder with exactly one holds.
OpenResult<std::string> disk_file_in_folder(const std::string& folder);

// Detection, then the format's reader. VHD and VHDX are refused: the virtual disk service
// reads them.
OpenResult<std::unique_ptr<ImageSource>> open_image(const std::string& path);
// `extent_suffix` follows the data file name a flat VMDK's descriptor gives (an image still under
// its partial names).
OpenResult<std::unique_ptr<ImageSource>> open_detected_image(const DetectedImage& detected,
                                                             std::string_view extent_suffix = {});

}  // namespace kd
