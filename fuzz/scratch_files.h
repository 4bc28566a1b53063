// Image targets read their input the way the program reads an image: from a file opened through
// the host. This is the bare emulated machine and a private folder (in memory where /dev/shm is
// there) that each input is written to.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz_targets.h"

namespace kd::fuzz {

// Writes `bytes` as the file `name` of the scratch folder (replacing it) and returns its path.
// The first call installs the emulated host for the rest of the process.
std::string write_scratch_file(std::string_view name, Input bytes);

// The path of `name` in the scratch folder, with nothing there (for a file to be created).
std::string fresh_scratch_path(std::string_view name);

}  // namespace kd::fuzz
