/*
 * Ends a clone run in a fixed order: trace the outcome, let the registered notices say what is
 * left behind, then hand code, detail and exit status to finish_run; a successful ending goes
 * straight to finish_run.
 */
#include "cli/clone/clone_endings.h"

#include <fmt/format.h>

#include "cli/commands/finish_run.h"
#include "cli/commands/run_outcome.h"
#include "cli/console/screen.h"
#include "cli/startup/exit_status.h"
#include "core/diag/trace.h"

namespace kd {
namespace {

int status_of(std::string_view code) {
    // A code that outcome_status gives no status for exits as failed.
    return outcome_status(code).value_or(exit_status::failed);
}

}  // namespace

int RunEnding::error(std::string_view code, const std::string& text) {
    say("");
    say(fmt::format("error: {}", text));
    return ended(code, text, text);
}

int RunEnding::ended(std::string_view code, std::optional<AuditValue> detail,
                     std::optional<std::string> trace_text) {
    trace(trace_text ? fmt::format("FAILED {}: {}", code, *trace_text)
                     : fmt::format("FAILED {}", code));
    left_behind();
    return finish_run(record_, code, std::move(detail), status_of(code));
}

int RunEnding::cancelled(const std::string& trace_line, std::string_view code) {
    trace(trace_line);
    left_behind();
    return finish_run(record_, code, std::nullopt, status_of(code));
}

int RunEnding::finished(std::string_view code) {
    return finish_run(record_, code, std::nullopt, status_of(code));
}

void RunEnding::left_behind() {
    // The list is emptied before the notices run, so a second ending does not say them again.
    const auto said = std::move(before_failure_);
    before_failure_.clear();
    for (const auto& say_it : said)
        say_it();
}

void say_text(std::string_view text) {
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    // For "a\nb\n" the loop says "a" and "b"; an empty text still says one empty line.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        say(text.substr(start,
                        end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace kd
