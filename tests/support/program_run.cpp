#include "tests/support/program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/temp_folder.h"

extern char** environ;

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

void kill_once_there(const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args, const std::function<bool()>& there,
                     int settle_ms) {
    std::vector<std::string> argv = {"env", "-u", "KORVADISK_HOST", "-u", "DEBUG_LOG"};
    for (const auto& [k, v] : env)
        argv.push_back(k + "=" + v);
    argv.push_back(KD_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "env", &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!there() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(there()) << "what the kill waits for never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
}

}  // namespace kd::test
