// Runs an outside tool (an oracle such as qemu-img) and captures what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kd::test {

struct ToolRun {
    int status = -1;     // the exit status; 127 when the tool is missing
    std::string output;  // standard output and standard error together
};

ToolRun run_tool(const std::vector<std::string>& argv);

// Whether libyal's reader for `qemu_format` ("vmdk", "qcow2"), through its Python binding,
// reads `image` as the raw disk `source`; nothing when the binding is not installed.
std::optional<bool> libyal_read_matches(const std::string& qemu_format, const std::string& image,
                                        const std::string& source);

}  // namespace kd::test
