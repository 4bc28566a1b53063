/*
 * Runs external tools through the shell and collects their output and exit status. The image
 * comparison builds on this: a Python script reads the image through the libyal bindings, compares
 * it with the source file, and reports the outcome in its exit status alone.
 */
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
    // Error output joins the same pipe, and input is empty, so a tool that asks a question meets
    // end of file instead of waiting.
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

std::optional<bool> libyal_read_matches(const std::string& qemu_format, const std::string& image,
                                        const std::string& source) {
    // Debian's own interpreter: the bindings are packages of its Python.
    static constexpr const char* script = R"(
import hashlib, sys
fmt, image, source = sys.argv[1:4]
try:
    if fmt == "vmdk":
        import pyvmdk
        h = pyvmdk.handle(); h.open(image); h.open_extent_data_files()
    else:
        import pyqcow
        h = pyqcow.file(); h.open(image)
except ImportError:
    sys.exit(2)
size = h.get_media_size()
with open(source, "rb") as f:
    at = 0
    while at < size:
        n = min(1 << 20, size - at)
        if h.read_buffer_at_offset(n, at) != f.read(n):
            sys.exit(1)
        at += n
    sys.exit(0 if size == f.seek(0, 2) else 1)
)";
    const ToolRun run = run_tool({"/usr/bin/python3", "-c", script, qemu_format, image, source});
    // Status 2 is the script's own sign for a missing binding and 127 the shell's for a missing
    // interpreter; both mean no verdict. An uncaught Python error exits with 1 and so counts as a
    // mismatch.
    if (run.status == 2 || run.status == 127) return std::nullopt;
    return run.status == 0;
}

}  // namespace kd::test
