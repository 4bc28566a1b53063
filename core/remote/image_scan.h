// The search of shares for disk image files: breadth-first from every share root at once, to a
// depth, over at most a fixed number of directories, never through symbolic links or junctions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/remote/image_kind.h"
#include "platform/result.h"
#include "platform/sys.h"

namespace kd {

// The most directories one scan lists, so that a huge share cannot hang the command.
inline constexpr std::size_t directory_cap = 20000;

struct FoundImage {
    std::string path;  // full UNC path
    ImageKind kind;
    std::uint64_t size = 0;
};

struct NotSearched {
    std::string path;
    std::string reason;
};

struct ImageScan {
    std::size_t visited = 0;  // directories listed (or tried)
    std::vector<FoundImage> images;
    std::vector<NotSearched> not_searched;
};

// Lists the roots (level 0) and the folders below them, level by level, up to `depth` levels
// below a root, through the active host's folder listing. Folders deeper than that, and folders
// that cannot be listed, are reported as not searched; at `cap` directories the scan stops and
// reports the next one as not searched.
// How a folder is listed; the host's own listing when none is given (a caller that must not
// wait for ever on a server passes one with a deadline).
using FolderLister = std::function<Result<std::vector<sys::FindData>>(const std::string& folder)>;

ImageScan scan_for_images(const std::vector<std::string>& roots, std::size_t depth,
                          std::size_t cap = directory_cap, const FolderLister& list = {});

}  // namespace kd
