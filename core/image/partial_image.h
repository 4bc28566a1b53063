// An image in the making carries ".partial" after each of its names (a Parallels bundle after its
// folder's), so that neither a tool nor an operator picking files by name takes a half-written
// image for a finished one. It takes its final names only once it is finished and verified.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/image_errors.h"
#include "core/image/image_format.h"
#include "platform/result.h"

namespace kd {

inline constexpr std::string_view partial_suffix = ".partial";

std::string partial_name(std::string_view path);
bool is_partial_name(std::string_view path);

// The entries an image of `format` at `path` consists of, under their final names; for a flat
// VMDK the data file comes before the descriptor, which is what makes the pair an image.
std::vector<std::string> image_entries(ImageFormat format, const std::string& path);

// The existence refusal for the first entry found under its final or its partial name.
std::optional<ImageCreateError> refuse_existing_entries(ImageFormat format,
                                                        const std::string& path);

// Renames each partial entry to its final name, in the order of `image_entries`. An existing
// final name is never replaced.
Result<void> publish_partial_image(ImageFormat format, const std::string& path);

// Removes the partial entries (a bundle's files, then its folder), all it can.
Result<void> discard_partial_image(ImageFormat format, const std::string& path);

}  // namespace kd
