// One timed run of a separate process, and the statistics the bench prints over its rounds.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kd::bench {

struct Run {
    double seconds = 0;
    long peak_kib = 0;  // the child's peak resident memory
    bool ok = false;
};

struct RunOptions {
    // Added to (or replacing in) the bench's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Where the child's standard error goes; empty: the bench's own.
    std::string error_file;
    // Where its standard output goes; empty: nowhere.
    std::string output_file;
};

// Starts `args` (found on PATH) with no standard input and standard output discarded, unless
// the options send them elsewhere; -1 when it could not be started (said in the error file).
pid_t start_process(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `args` as start_process does and waits for it.
Run run_process(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a command line of the bench's own making through sh; a failure is said on stderr.
bool run_shell(const std::string& command);

double minimum(std::vector<double> v);
double median(std::vector<double> v);

}  // namespace kd::bench
