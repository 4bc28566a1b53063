// A described machine for clone runs in a terminal: disk 0 the Windows fixture (system disk),
// disk 1 the volume "d" where images go and the executable lies, disk 2 a blank sparse disk
// with one empty partition, read whole, so that copying it lasts long enough to watch the run
// and type Ctrl+C.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/temp_folder.h"

namespace kd::test {

class BlankDiskMachine {
  public:
    // `faults` is the description's faults object, if any.
    explicit BlankDiskMachine(std::uintmax_t blank_disk_bytes, const std::string& faults = "");

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The description file, for KORVADISK_HOST.
    std::string host() const { return path("host.json"); }
    // The clone log of the latest run, beside the executable.
    nlohmann::json log() const;

  private:
    TempFolder dir_;
};

// The newest clone log in `folder`, parsed; empty when there is none.
nlohmann::json newest_clone_log(const std::filesystem::path& folder);

}  // namespace kd::test
