#include "cli/commands/finish_run.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/commands/run_outcome.h"
#include "cli/console/screen.h"
#include "cli/console/text.h"
#include "cli/progress/duration_text.h"
#include "cli/progress/run_view_state.h"
#include "cli/startup/exit_status.h"
#include "cli/startup/pause.h"
#include "core/diag/clock_text.h"
#include "core/record/clone_log.h"

namespace kd {
namespace {

std::string label(std::string_view name) {
    return fmt::format("{:<10}", name);
}

struct EndTimes {
    std::string started;
    std::string finished;
    std::string took;
};

std::vector<std::string> result_rows(std::string_view outcome, int status,
                                     const std::optional<EndTimes>& times) {
    const bool ok = status == exit_status::success;
    const std::optional<EndpointPair> shown = shown_endpoints();
    const std::string time_row =
        times ? fmt::format("  {} started {}, finished {}, took {}", label("Time"), times->started,
                            times->finished, times->took)
              : fmt::format("  {} -", label("Time"));
    return {
        fmt::format("  \x1b[1m{}\x1b[0m {}{}\x1b[0m", label("Doing"), ok ? "\x1b[92m" : "\x1b[91m",
                    outcome_headline(outcome, status)),
        fmt::format("  {} {}", label("From"), shown ? shown->from : "-"),
        fmt::format("  {} {}", label("To"), shown ? shown->to : "-"),
        fmt::format("  {} {}", label("Result"), outcome_result_line(outcome)),
        time_row,
        fmt::format("  \x1b[2m{} written to the Korvadisk.exe folder\x1b[0m", label("Log")),
    };
}

}  // namespace

int finish_run(AuditRecord& record, std::string_view outcome, std::optional<AuditValue> detail,
               int status) {
    Screen& s = screen();
    const bool ok = status == exit_status::success;
    if (s.frame_up()) {
        s.set_frame_state(ok ? FrameState::Done : FrameState::Failed);
        s.draw_frame();
    }
    record_put(record, "outcome", std::string(outcome));
    if (detail) record_put(record, "detail", std::move(*detail));

    std::optional<EndTimes> times;
    if (record.start) {
        const std::string finished = local_stamp();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - record.start->instant)
                                 .count();
        const auto seconds = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
        record_put(record, "started_local", record.start->local_stamp);
        record_put(record, "finished_local", finished);
        record_put(record, "elapsed_seconds", seconds);
        times = EndTimes{record.start->local_stamp, finished, elapsed_text(seconds)};
        say("");
        say(fmt::format("  Started   {}", times->started));
        say(fmt::format("  Finished  {}", times->finished));
        say(fmt::format("  Took      {}", times->took));
    }

    auto written = write_clone_log(record);
    say("");
    if (written)
        say("Log file written to the Korvadisk.exe folder.");
    else
        say(fmt::format("warning: the log could not be written: {}", written.error().message()));

    s.draw_pinned(result_rows(outcome, status, times));
    if (s.frame_up()) {
        const int inner = s.layout().width - 3;
        const std::string_view text =
            ok ? "Finished. Press Enter to exit." : "Did not finish. Press Enter to exit.";
        s.set_status(fmt::format("{}{}\x1b[0m", ok ? "\x1b[30;102m" : "\x1b[30;101m",
                                 pad_to(text, static_cast<std::size_t>(inner > 0 ? inner : 0))));
    }
    pause_before_exit();
    return status;
}

}  // namespace kd
