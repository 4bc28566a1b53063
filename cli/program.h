// The whole program, from start-up to exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/startup/command_line.h"
#include "platform/program_entry.h"

namespace kd {

// The program's start-up and end around `body`: crash report, platform host, command line,
// console, banner and elevation check before it; console restored and the pause before exit
// after it. `body` runs the parsed command and returns the exit status.
int run_started(const std::vector<std::string>& args, const std::function<int(const Cli&)>& body);

}  // namespace kd
