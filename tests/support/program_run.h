// Runs the built Korvadisk executable as an operator would, with its output captured.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kd::test {

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments and extra environment, standard input from /dev/null
// (so it is never a console) and output captured through files (never a console either).
ProgramRun run_program_captured(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& program = KD_PROGRAM);

// Starts the program with the extra environment, waits (up to a minute) until `there()` holds,
// lets it work `settle_ms` longer, then kills it with SIGKILL: nothing of the program runs after
// that. Fails the test when the program ended by itself before.
void kill_once_there(const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args, const std::function<bool()>& there,
                     int settle_ms);

}  // namespace kd::test
