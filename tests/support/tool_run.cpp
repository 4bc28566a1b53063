#include "tests/support/tool_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace kd::test {
namespace {

std::string quoted(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& arg : argv)
        command += quoted(arg) + " ";
    command += "2>&1 </dev/null";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        run.output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace kd::test
