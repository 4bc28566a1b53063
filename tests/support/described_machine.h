// An emulated machine described in a scratch folder, for tests: the description file, disk
// images beside it, and a host started from it (each start is a new run of the machine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/sys.h"
#include "tests/support/temp_folder.h"

namespace kd::testing {

class DescribedMachine {
  public:
    // `fields` is the inside of the description's top-level object.
    explicit DescribedMachine(const std::string& fields);

    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::filesystem::path& file() const { return file_; }

    // A disk image of `sectors` sectors whose every sector begins with its own number
    // (32-bit little-endian).
    std::filesystem::path disk(const std::string& name, std::uint32_t sector,
                               std::uint32_t sectors) const;

    // Installs an emulated host for this description until the result goes away.
    std::unique_ptr<sys::ScopedHost> start() const;

  private:
    test::TempFolder folder_;
    std::filesystem::path file_;
};

}  // namespace kd::testing
