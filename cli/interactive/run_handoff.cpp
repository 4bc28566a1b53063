/*
 * Takes the wizard's finished choice into the clone run. The order is fixed: the trace is started
 * if asked for, the choice and console size are traced, the framed view is put up, and only then
 * is the clone called. The screen gets a callback instead of finished lines, so the header can be
 * built for the width it is given.
 */
#include "cli/interactive/run_handoff.h"

#include <fmt/format.h>

#include "cli/console/console_flags.h"
#include "cli/console/console_io.h"
#include "cli/console/screen.h"
#include "cli/console/text.h"
#include "cli/startup/start_trace_notice.h"
#include "core/diag/exe_info.h"
#include "core/diag/trace.h"
#include "core/diag/version.h"

namespace kd {
namespace {

constexpr std::string_view box = "\x1b[92m";
constexpr std::string_view reset = "\x1b[0m";

// Takes a string because the line-drawing character is several bytes in UTF-8; a count of zero or
// less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string edge(std::string_view left, std::string_view right, int inner) {
    return fmt::format("{}{}{}{}{}", box, left, repeat("─", inner), right, reset);
}

// The text's style is reset before the right border, so that a reversed or red row does not spill
// into the frame.
std::string row(std::string_view style, std::string_view text, int inner) {
    return fmt::format("{}│{}{}{}{}{}│{}", box, reset, style,
                       pad_to(text, static_cast<std::size_t>(inner)), reset, box, reset);
}

const char* flag(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::vector<std::string> run_view_header(std::string_view banner_text, std::string_view build_date,
                                         std::string_view source, std::string_view target,
                                         int width) {
    // Two columns go to the borders and one stays unused at the right: a width of 80 gives 77
    // inside and lines of 79.
    const int inner = width - 3;
    const std::string banner_row =
        build_date.empty()
            ? fmt::format("  {}    BETA - this writes to disks", banner_text)
            : fmt::format("  {}  build {}    BETA - this writes to disks", banner_text, build_date);
    return {
        edge("┌", "┐", inner),
        row("\x1b[7m", banner_row, inner),
        row("\x1b[92m", fmt::format("  FROM   {}", source), inner),
        row("\x1b[91m", fmt::format("  TO     {}", target), inner),
        edge("├", "┤", inner),
    };
}

int hand_over_to_run(const CloneRequest& request, bool start_trace_now,
                     const std::function<int(const CloneRequest&)>& run_clone,
                     std::string_view source_shown, std::string_view target_shown) {
    if (start_trace_now) start_trace_with_notice();
    trace(
        fmt::format("choice from={} to={} verify={} read_back={} delta={} hold={} online_after={}",
                    request.source, request.target, flag(request.verify), flag(request.read_back),
                    request.delta_passes, flag(request.hold), flag(request.online_after)));
    const ConsoleSize size = measure_console();
    trace(fmt::format("handing over to the run: rich={} console {}x{}", flag(vt_available()),
                      size.width, size.height));
    screen().begin_run(
        [banner_text = banner(), date = build_date(),
         source = std::string(source_shown.empty() ? request.source : source_shown),
         target = std::string(target_shown.empty() ? request.target : target_shown)](int width) {
            return run_view_header(banner_text, date, source, target, width);
        });
    // The clone is called whether or not the frame came up; the trace records which it was.
    trace(fmt::format("frame up: framed={}", flag(screen().frame_up())));
    return run_clone(request);
}

}  // namespace kd
