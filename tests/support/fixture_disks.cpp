#include "tests/support/fixture_disks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace kd::testing {

std::filesystem::path fixture_disks() {
    static std::once_flag once;
    static std::filesystem::path folder;
    static std::string failure;
    std::call_once(once, [] {
        const auto target = std::filesystem::path(KD_PROGRAM).parent_path() / "fixtures";
        const std::string command = std::string("'") + KD_SOURCE_DIR +
                                    "/tests/fixtures/make-disks' '" + target.string() + "'";
        const int status = std::system(command.c_str());
        if (status == 0) {
            folder = target;
        } else {
            failure = "tests/fixtures/make-disks failed with status " + std::to_string(status);
        }
    });
    if (folder.empty()) ADD_FAILURE() << failure;
    return folder;
}

std::filesystem::path copy_fixture_disk(const std::string& name,
                                        const std::filesystem::path& folder) {
    const auto source = fixture_disks() / name;
    const auto target = folder / name;
    const std::string command =
        "cp --sparse=always '" + source.string() + "' '" + target.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not copy " << source;
    return target;
}

}  // namespace kd::testing
