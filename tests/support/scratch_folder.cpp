#include "tests/support/scratch_folder.h"

#include <cstdlib>
#include <stdexcept>

namespace kd::testing {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kd-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchFolder::file(std::string_view name) const { return (path_ / name).string(); }

}  // namespace kd::testing
