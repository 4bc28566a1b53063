/*
 * Turns the byte counts of a copy stage into text and draws it in one of three ways: plain lines,
 * one line rewritten in place, or pinned rows with a status line inside a framed screen. An update
 * reads the clock once, ticks the frame, applies the one-second throttle, and only then builds the
 * texts that both the progress line and the pinned rows use. The endpoint pair and the run's start
 * are process-wide, so a step announced before any data moves and the reporter that follows it
 * describe the same run.
 */
#include "cli/progress/progress_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/console/text.h"
#include "cli/progress/duration_text.h"
#include "cli/progress/run_view_state.h"
#include "core/diag/size_text.h"

namespace kd {
namespace {

constexpr std::string_view abort_hint = "      Ctrl+C: abort, release locks and snapshots";

std::string label(std::string_view name) {
    return fmt::format("{:<10}", name);
}

std::string doing_row(std::string_view doing) {
    return fmt::format("  \x1b[1m{}\x1b[0m \x1b[96m{}\x1b[0m", label("Doing"), doing);
}

std::string plain_row(std::string_view name, std::string_view text) {
    return fmt::format("  {} {}", label(name), text);
}

std::string start_stamp(const std::optional<RunStart>& start) {
    return start ? start->local_stamp : std::string("-");
}

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::uint64_t saturating(double value) {
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0)) return 0;
    // As a double this literal rounds to 2^64. Converting a value that large to 64 bits is
    // undefined, so it must be caught before the cast.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void show_step(const std::string& source, const std::string& target, std::string_view current,
               std::string_view next) {
    set_shown_endpoints(source, target);
    screen().draw_pinned({
        doing_row(current),
        plain_row("From", source),
        plain_row("To", target),
        plain_row("Moved", "nothing yet"),
        plain_row("Time", "started " + start_stamp(run_start())),
        fmt::format("  \x1b[2m{} {}{}\x1b[0m", label("Then"), next, abort_hint),
    });
}

ProgressReporter::ProgressReporter(bool at_most, std::uint64_t at_most_bytes, bool percent_only,
                                   ClockSource clock)
    : at_most_(at_most),
      at_most_bytes_(at_most_bytes),
      percent_only_(percent_only),
      clock_(std::move(clock)) {
    // One reading serves all three, so both the draw throttle and the frame tick count from
    // construction.
    const auto now = clock_();
    last_draw_ = last_tick_ = started_ = now;
}

ProgressReporter& ProgressReporter::with_steps(std::string_view doing, std::string_view from,
                                               std::string_view to, std::string_view then) {
    steps_ = StageSteps{std::string(doing), std::string(from), std::string(to), std::string(then)};
    set_shown_endpoints(steps_->from, steps_->to);
    return *this;
}

ProgressTexts ProgressReporter::texts(SteadyClock::time_point now, std::uint64_t done,
                                      std::uint64_t total,
                                      std::optional<std::uint64_t> written) const {
    ProgressTexts t;
    // A total of 0 counts as complete, which also avoids dividing by zero.
    const double percent =
        total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    const std::string percent_text = fmt::format("{:5.1f}", percent);
    const double elapsed = seconds_between(started_, now);
    // The average since construction, not a recent rate: 200 MiB after 2 s is 100 MiB/s.
    const std::uint64_t speed = elapsed > 0 ? saturating(static_cast<double>(done) / elapsed) : 0;
    // A speed of 0 is never "known", so the time-left division below cannot divide by zero; done <
    // total there keeps the subtraction from wrapping.
    const bool speed_known = speed != 0 && elapsed > 0.5;
    t.speed = speed_known ? fmt::format("{}/s", size_text(speed)) : "measuring...";
    if (done < total && speed_known)
        t.time_left = fmt::format("  {} left", duration_text((total - done) / speed));

    const bool written_mode = written.has_value();
    const std::uint64_t written_bytes = written.value_or(0);
    t.fraction = percent / 100.0;
    // While running with a bound of 0, the text falls through to the percent forms.
    if (written_mode && at_most_ && at_most_bytes_ != 0 && done < total) {
        t.main = fmt::format("{} written of at most {}{}  -  {}", size_text(written_bytes),
                             size_text(at_most_bytes_), t.time_left, t.speed);
    } else if (written_mode && at_most_ && done >= total) {
        t.main = fmt::format("{} written  -  {}", size_text(written_bytes), t.speed);
        // Sets the bar to exactly full, even if done has passed total.
        t.fraction = 1.0;
    } else if (percent_only_) {
        t.main = fmt::format("{}%  -  {}{}", percent_text, t.speed, t.time_left);
    } else {
        t.main = fmt::format("{}%  {} of {}  -  {}{}", percent_text, size_text(done),
                             size_text(total), t.speed, t.time_left);
    }

    if (written_mode) {
        t.moved = at_most_ ? fmt::format("{} of at most {}", size_text(written_bytes),
                                         size_text(at_most_bytes_))
                           : size_text(written_bytes);
    } else {
        t.moved = fmt::format("{}% of {}", percent_text, size_text(total));
    }
    return t;
}

std::string progress_line(std::string_view stage, const ProgressTexts& texts, int console_width) {
    // Stage "write" with a 40-column text on an 80-column console uses 40 + 5 + 10 = 55, leaving
    // room 25 and so a bar of 25 cells; a 60-column text leaves 5 and no bar.
    const long long used = static_cast<long long>(visible_width(texts.main) + stage.size()) + 10;
    const long long room = std::max(0LL, static_cast<long long>(console_width) - used);
    std::string bar_part;
    if (room >= 20) {
        bar_part = fmt::format("\x1b[92m{}\x1b[0m ",
                               bar(texts.fraction, static_cast<std::size_t>(std::min(room, 40LL))));
    }
    return fmt::format("  \x1b[1m{:<7}\x1b[0m {}{}", stage, bar_part, texts.main);
}

// Needs steps_ to be set, since it is dereferenced unchecked; update() tests it first.
std::vector<std::string> ProgressReporter::pinned_rows(SteadyClock::time_point now,
                                                       const ProgressTexts& t) const {
    const std::optional<RunStart> start = run_start();
    // The Time row counts from the start of the whole run when one is recorded, while the speed in
    // `t` counts from this reporter's construction.
    const auto from = start ? start->instant : started_;
    const auto elapsed =
        now > from ? std::chrono::duration_cast<std::chrono::seconds>(now - from).count() : 0;
    // time_left brings its own two leading spaces, so the row reads ",  8s left".
    const std::string left = t.time_left.empty() ? std::string() : "," + t.time_left;
    return {
        doing_row(steps_->doing),
        plain_row("From", steps_->from),
        plain_row("To", steps_->to),
        fmt::format("  {} {}   {}", label("Moved"), t.moved, t.speed),
        fmt::format("  {} started {}, {} elapsed{}", label("Time"), start_stamp(start),
                    duration_text(static_cast<std::uint64_t>(elapsed)), left),
        fmt::format("  \x1b[2m{} {}\x1b[0m{}\x1b[0m", label("Then"), steps_->then, abort_hint),
    };
}

void ProgressReporter::update(std::string_view stage, std::uint64_t done, std::uint64_t total,
                              std::optional<std::uint64_t> written) {
    const auto now = clock_();
    Screen& s = screen();
    // Comes before the throttle so the border keeps moving between draws. The first comparison
    // ignores a clock reading earlier than the last tick.
    if (now >= last_tick_ && now - last_tick_ >= std::chrono::milliseconds(150)) {
        last_tick_ = now;
        if (s.frame_up()) {
            s.advance_phase();
            s.draw_frame();
        }
    }
    // A finishing call skips the throttle, and so does each further call with done >= total.
    if (done < total && !(now >= last_draw_ && now - last_draw_ >= std::chrono::seconds(1))) return;
    last_draw_ = now;
    const ProgressTexts t = texts(now, done, total, written);

    if (!vt_available()) {
        say(fmt::format("  {} {}", stage, t.main));
        return;
    }
    const std::string line = progress_line(stage, t, console_width());
    if (!s.frame_up()) {
        s.rewrite_line(line);
        // Closes the rewritten line, so later output does not land on it.
        if (done >= total) s.end_line();
        return;
    }
    if (steps_) s.draw_pinned(pinned_rows(now, t));
    s.set_status(line);
    // The status line is replaced by later updates, so the finished line is also sent out as a
    // message.
    if (done >= total) say(line);
}

}  // namespace kd
