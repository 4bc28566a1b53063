// Runs an outside tool (an oracle such as qemu-img) and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace kd::test {

struct ToolRun {
    int status = -1;     // the exit status; 127 when the tool is missing
    std::string output;  // standard output and standard error together
};

ToolRun run_tool(const std::vector<std::string>& argv);

}  // namespace kd::test
