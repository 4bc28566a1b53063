#include "tests/support/program_run.h"

#include <cstdlib>

#include "tests/support/temp_folder.h"

namespace kd::test {
namespace {

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

ProgramRun run_program_captured(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env,
                                const std::string& program) {
    TempFolder io;
    std::string cmd = "env -u KORVADISK_HOST -u DEBUG_LOG";
    for (const auto& [k, v] : env)
        cmd += " " + shell_quote(k + "=" + v);
    cmd += " " + shell_quote(program);
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote((io / "out").string()) + " 2>" +
           shell_quote((io / "err").string()) + "; echo $? >" +
           shell_quote((io / "status").string());
    const std::string wrapped = "sh -c " + shell_quote(cmd);
    ProgramRun run;
    if (std::system(wrapped.c_str()) != 0) return run;
    run.status = std::stoi(read_file_text(io / "status"));
    run.out = read_file_text(io / "out");
    run.err = read_file_text(io / "err");
    return run;
}

}  // namespace kd::test
