/*
 * Starts child processes with posix_spawnp, waits for them and measures wall time and peak memory,
 * and reduces the times of several rounds to a minimum or a median. start_process builds the
 * argument list, the environment and the redirections and hands back a pid that the caller must
 * wait for. run_process does both steps, and run_shell goes through it with a command line for sh.
 */
#include "bench/process_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_files.h"

extern char** environ;

namespace kd::bench {
namespace {

// The bench's environment with the options' variables set.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    // Inherited entries that an option overrides are dropped first, so no name appears twice with
    // two values. The "=" belongs to the compared prefix: an option named A replaces "A=0" but
    // leaves "AB=2" alone.
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::ranges::any_of(
            extra, [&](const auto& kv) { return entry.starts_with(kv.first + "="); });
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [name, value] : extra)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace

pid_t start_process(const std::vector<std::string>& args, const RunOptions& options) {
    // argv and envp hold bare pointers into args and environment, so neither may change or go away
    // before the spawn. Both arrays end with the null pointer that exec expects.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.output_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Without an error file no action is added for descriptor 2, and the child inherits the
    // bench's own.
    if (!options.error_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno, hence
    // strerror(spawned) below.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) return pid;
    // Said where the caller looks for the child's own complaint.
    if (!options.error_file.empty())
        std::ofstream(options.error_file)
            << "could not run " << args[0] << ": " << std::strerror(spawned) << "\n";
    return -1;
}

Run run_process(const std::vector<std::string>& args, const RunOptions& options) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_process(args, options);
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    // wait4 rather than waitpid, because it also reports the resource usage of this one child.
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    // A child ended by a signal counts as failed, like one with a non-zero exit code, though its
    // time and memory are still filled in.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double minimum(std::vector<double> v) {
    return v.empty() ? 0 : *std::ranges::min_element(v);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    // An even count takes the mean of the two middle values: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool run_shell(const std::string& command) {
    return run_process({"sh", "-c", command}).ok || fail_with("failed: " + command);
}

}  // namespace kd::bench
