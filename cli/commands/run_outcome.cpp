#include "cli/commands/run_outcome.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cli/startup/exit_status.h"

namespace kd {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 23> statuses{{
    {"completed", exit_status::success},
    {"written-unverified", exit_status::success},
    {"dry-run", exit_status::success},
    {"source-unavailable", exit_status::failed},
    {"source-unreadable", exit_status::failed},
    {"source-attach-failed", exit_status::failed},
    {"target-unavailable", exit_status::failed},
    {"failed", exit_status::failed},
    {"no-target", exit_status::failed},
    {"write-failed", exit_status::failed},
    {"snapshot-lost", exit_status::failed},
    {"settle-failed", exit_status::failed},
    {"finish-failed", exit_status::failed},
    {"verify-failed", exit_status::failed},
    {"refused", exit_status::refused},
    {"refused-differencing-image", exit_status::refused},
    {"not-confirmed", exit_status::refused},
    {"target-not-prepared", exit_status::refused},
    {"structure-mismatch", exit_status::mismatch},
    {"verify-mismatch", exit_status::mismatch},
    {"cancelled", exit_status::cancelled},
    {"cancelled-in-hold", exit_status::cancelled},
    {"verify-cancelled", exit_status::cancelled},
}};

}  // namespace

std::optional<int> outcome_status(std::string_view code) {
    auto it = std::ranges::find(statuses, code, &std::pair<std::string_view, int>::first);
    if (it == statuses.end()) return std::nullopt;
    return it->second;
}

std::string outcome_headline(std::string_view code, int status) {
    if (status == exit_status::success)
        return code == "dry-run" ? "dry run; nothing written" : "finished";
    if (code == "cancelled" || code == "cancelled-in-hold" || code == "verify-cancelled")
        return "stopped by operator";
    if (code == "not-confirmed") return "not confirmed; nothing written";
    if (code.starts_with("refused")) return "refused by a safety rule";
    return "did not finish";
}

std::string outcome_result_line(std::string_view code) {
    if (code == "completed") return "written and verified byte for byte";
    if (code == "written-unverified") return "written; layout checked, full verification off";
    if (code == "dry-run") return "plan only; the target was not touched";
    if (code == "cancelled") return "stopped part-way; the target is incomplete";
    if (code == "cancelled-in-hold")
        return "stopped during cut-over hold; target reflects the last pass, unverified";
    if (code == "verify-cancelled") return "written and layout checked; verification stopped";
    std::string words(code);
    std::ranges::replace(words, '-', ' ');
    return words;
}

}  // namespace kd
