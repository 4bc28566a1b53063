// The whole program, from start-up to exit status.
#pragma once

#include <string>
#include <vector>

namespace kd {

// Runs the program with its arguments (the first is the program's own name) and returns the
// process exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace kd
