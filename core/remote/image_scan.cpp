/*
 * Walks folders from a first-in, first-out queue that starts with all the roots, so a whole level
 * is listed before the next. Each listed folder adds its subfolders to the queue and its image
 * files to the result; what is refused, too deep or over the cap gets a reason instead.
 */
#include "core/remote/image_scan.h"

#include <fmt/format.h>

#include <deque>

#include "platform/sys.h"

namespace kd {
namespace {

struct Pending {
    std::string path;
    std::size_t level = 0;
};

bool is_directory(const sys::FindData& e) {
    return (e.attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Symbolic links and junctions: following them could loop or leave the share.
bool is_name_surrogate(const sys::FindData& e) {
    // A reparse point whose tag lacks the surrogate bit is still searched as an ordinary folder.
    return (e.attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (e.reparse_tag & sys::IO_REPARSE_TAG_NAME_SURROGATE_BIT) != 0;
}

}  // namespace

ImageScan scan_for_images(const std::vector<std::string>& roots, std::size_t depth,
                          std::size_t cap, const FolderLister& list) {
    ImageScan scan;
    std::deque<Pending> queue;
    for (const std::string& root : roots)
        queue.push_back(Pending{root, 0});
    while (!queue.empty()) {
        Pending dir = std::move(queue.front());
        queue.pop_front();
        // Only the folder just taken is reported; others still queued are dropped without an
        // entry.
        if (scan.visited >= cap) {
            scan.not_searched.push_back(
                NotSearched{dir.path, fmt::format("directory cap of {} reached", cap)});
            break;
        }
        // Counted before listing, so a folder that fails also uses up the cap.
        ++scan.visited;
        auto entries = list ? list(dir.path) : sys::host().list_directory(dir.path);
        if (!entries) {
            scan.not_searched.push_back(NotSearched{dir.path, entries.error().message()});
            continue;
        }
        for (const sys::FindData& e : *entries) {
            if (e.name == "..") continue;
            const std::string path = dir.path + "\\" + e.name;
            if (is_directory(e)) {
                // Tested before the depth, so a link is not reported as too deep either.
                if (is_name_surrogate(e)) continue;
                // With a depth of 1, a root's subfolders are listed and the folders inside those
                // are reported.
                if (dir.level + 1 > depth) {
                    scan.not_searched.push_back(NotSearched{
                        path, fmt::format("deeper than the depth limit of {}", depth)});
                } else {
                    queue.push_back(Pending{path, dir.level + 1});
                }
            } else if (auto kind = image_kind_of(e.name)) {
                scan.images.push_back(FoundImage{path, *kind, e.size});
            }
        }
    }
    return scan;
}

}  // namespace kd
