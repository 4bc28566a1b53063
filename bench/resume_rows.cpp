/*
 * Times a full clone against the resumption of one that was killed past the middle, and prints
 * both with their ratios. Each round does both runs on the same target file, clearing the
 * machine's state and ledgers before either. The interrupted part is not timed; it only leaves the
 * ledger that the resumed run is given. A run that fails, or a resumed target that differs from
 * the source, ends the section with false, while a missed goal is only printed.
 */
#include "bench/resume_rows.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_files.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

// The highest ratio of medians, resumed over full, that meets the goal: 3 s beside 5 s is 0.60 and
// meets it, 4.5 s beside 5 s is 0.90 and does not.
constexpr double resume_goal = 0.8;
// Goes both into the machine's description and into --target-serial of each clone, so the two
// agree.
constexpr const char* target_serial = "KDBENCH-TARGET-2";
// Checkpoints often enough that one falls near the half of a small bench disk.
constexpr const char* checkpoint_ms = "250";

// Takes the first .resume file the folder yields, in no set order, so old ledgers have to be
// cleared before a run. A folder that cannot be read gives nothing instead of throwing, which lets
// the caller poll before it exists.
std::optional<fs::path> ledger_in(const fs::path& tools) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools, ec))
        if (e.path().extension() == ".resume") return e.path();
    return std::nullopt;
}

// Picks the number out of the ledger's text by pattern instead of parsing the whole. Text without
// a match counts as 0, so the polling loop simply looks again.
std::uint64_t frontier_of(const fs::path& ledger) {
    std::smatch m;
    const std::string text = read_text(ledger);
    if (std::regex_search(text, m, std::regex(R"("frontier": (\d+))"))) return std::stoull(m[1]);
    return 0;
}

std::vector<std::string> clone_args(const std::string& program) {
    return {program, "clone", "--from", "disk:1", "--to", "disk:2", "--yes", "--target-serial",
            target_serial, "--no-verify"};
}

// Starts the clone and kills it (SIGKILL) once its ledger's frontier has passed half the disk;
// false when it ended by itself first or never got there.
bool interrupt_at_half(const DiskToDisk& s, const fs::path& machine) {
    RunOptions options;
    options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()},
                           {"KORVADISK_CHECKPOINT_MS", checkpoint_ms}};
    // Discarded so that ours.err holds only the messages of the timed runs.
    options.error_file = "/dev/null";
    const pid_t pid = start_process(clone_args(s.program), options);
    if (pid < 0) return fail_with("the interrupted run could not be started");
    const fs::path tools = machine / "sys" / "tools";
    // Bounds the wait for a clone that hangs or writes no ledger. The loop then ends with there
    // still false, and the child is killed and reaped all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool there = false;
    while (!there && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG this returns 0 while the child runs and its pid once it has ended. In that
        // case it is already reaped, and its pid must not be signalled or waited for again.
        if (::waitpid(pid, &status, WNOHANG) == pid) return fail_with("the run ended before half way");
        const auto ledger = ledger_in(tools);
        // The frontier is compared in bytes: for a disk of 1000 bytes the kill comes at the first
        // ledger read showing 500 or more, so somewhat past the half rather than exactly on it.
        there = ledger && frontier_of(*ledger) >= s.size / 2;
        if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    // Waiting after the kill makes sure the process is gone before its ledger and target are used
    // by the next run.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return there || fail_with("the interrupted run never reached half way");
}

}  // namespace

bool run_resume_rows(const DiskToDisk& s) {
    const fs::path machine = s.dir / "machine";
    const fs::path tools = machine / "sys" / "tools";
    const std::string target = (s.dir / "disk-target.raw").string();
    fmt::print(
        "\n== resume: the data disk cloned onto disk:2 (--no-verify), killed once its ledger's "
        "frontier passed half the disk, then `clone --resume`; beside a fresh full run. The "
        "resumed run compares the first half with the ledger (a disk read live: in the "
        "live-region pass, which reads the whole disk anyway) and writes only the second "
        "half\n");
    if (!make_zeroed_file(target, s.size) ||
        !write_bench_machine(machine, s.source, target, target_serial, ""))
        return false;
    RunOptions options;
    // The same checkpoint interval as in the interrupted run, and the same for both timed sides,
    // so neither gains from writing fewer checkpoints.
    options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()},
                           {"KORVADISK_CHECKPOINT_MS", checkpoint_ms}};
    options.error_file = (s.dir / "ours.err").string();
    // Empties the tools folder and drops the machine's saved state, so that a run neither finds an
    // earlier ledger nor starts from what the last one left. Errors are ignored, since there may
    // be nothing to remove.
    const auto clean = [&] {
        std::error_code ec;
        fs::remove_all(machine / "host.state", ec);
        for (const auto& e : fs::directory_iterator(tools, ec))
            fs::remove(e.path(), ec);
    };
    std::vector<double> full, resumed;
    for (int round = 0; round < s.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            clean();
            settle(s.source, target);
            // Swaps the order every round: round 0 does the full run first, round 1 the resumed
            // one, so that neither side always profits from coming second.
            if ((side == 0) == (round % 2 == 0)) {
                const Run r = run_process(clone_args(s.program), options);
                if (!r.ok) return fail_with("the full run failed: " + read_text(s.dir / "ours.err"));
                full.push_back(r.seconds);
                continue;
            }
            if (!interrupt_at_half(s, machine)) return false;
            // Only the state goes here; calling clean() instead would delete the ledger that the
            // resumption needs.
            fs::remove_all(machine / "host.state");  // the target online again, as after a reboot
            settle(s.source, target);
            const auto ledger = ledger_in(tools);
            if (!ledger) return fail_with("the interrupted run left no ledger");
            std::vector<std::string> args = {s.program, "clone", "--resume", ledger->string(),
                                             "--yes", "--target-serial", target_serial};
            const Run r = run_process(args, options);
            if (!r.ok) return fail_with("the resumed run failed: " + read_text(s.dir / "ours.err"));
            // Compared after the run has been timed, so the check adds nothing to the resumed
            // side's seconds.
            if (!same_contents(s.source, target))
                return fail_with("the resumed run's target differs from the source");
            resumed.push_back(r.seconds);
        }
    }
    fmt::print("{:<24}{:>9}{:>9}{:>9}{:>9}{:>8}{:>8}  {}\n", "", "res. min", "med", "full min",
               "med", "ratio", "r.med", "goal");
    // The goal is judged on the ratio of medians; the ratio of minimums is printed beside it for
    // information.
    const double r_min = minimum(resumed) / minimum(full);
    const double r_med = median(resumed) / median(full);
    fmt::print("{:<24}{:>9.3f}{:>9.3f}{:>9.3f}{:>9.3f}{:>8.2f}{:>8.2f}  {}\n",
               "resume from 50 %", minimum(resumed), median(resumed), minimum(full),
               median(full), r_min, r_med,
               r_med <= resume_goal ? fmt::format("met ({:.2f})", resume_goal)
                                    : fmt::format("above {:.2f}", resume_goal));
    fmt::print("Both runs include the plan, the live-region pass (the whole data disk) and the "
               "layout check; checkpoints every {} ms.\n",
               checkpoint_ms);
    return true;
}

}  // namespace kd::bench
