#include "core/image/incomplete_image.h"

#include <fmt/format.h>

namespace kd {

std::vector<std::string> IncompleteImageNotice::lines(bool resumable) const {
    if (!path_) return {};
    return {fmt::format("{} is incomplete.", *path_),
            "It keeps this unfinished name until a run has written and checked all of it,",
            "so that it cannot later be mistaken for a usable clone.",
            resumable ? "Continue it as below, or delete it and run again."
                      : "Delete it and run again."};
}

std::vector<std::string> finish_failed_lines(const Error& error, bool has_index) {
    return {has_index ? fmt::format("error: the image data was written but its index could not "
                                    "be: {}",
                                    error.message())
                      : fmt::format("error: the image data was written but could not be flushed "
                                    "to its storage: {}",
                                    error.message()),
            "The file is not usable. Do not rely on it."};
}

}  // namespace kd
