// The progress display of one data-moving stage: the progress line on the run view's status
// line (or a line rewritten in place, or one plain line a second) and the six pinned rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/copy/copy_progress.h"

namespace kd {

using SteadyClock = std::chrono::steady_clock;
// Where a reporter takes "now" from; tests move it by hand.
using ClockSource = std::function<SteadyClock::time_point()>;

// Announces a stage that has not moved data yet: stores the endpoint pair and draws the pinned
// rows. It leaves the status line alone.
void show_step(const std::string& source, const std::string& target, std::string_view current,
               std::string_view next);

struct StageSteps {
    std::string doing;
    std::string from;
    std::string to;
    std::string then;
};

// The texts one update draws.
struct ProgressTexts {
    std::string main;       // the progress line's text after the label and the bar
    double fraction = 0;    // of the bar
    std::string speed;      // "{}/s" or "measuring..."
    std::string time_left;  // "  {} left", or empty
    std::string moved;      // the Moved row's text
};

class ProgressReporter : public CopyProgress {
  public:
    ProgressReporter(bool at_most, std::uint64_t at_most_bytes, bool percent_only,
                     ClockSource clock = SteadyClock::now);

    // Replaces the pinned-row texts and stores (from, to) as the endpoint pair.
    ProgressReporter& with_steps(std::string_view doing, std::string_view from, std::string_view to,
                                 std::string_view then);

    // Never fails. Draws at most once a second while done < total; the finishing call always.
    void update(std::string_view stage, std::uint64_t done, std::uint64_t total,
                std::optional<std::uint64_t> written) override;

    // The texts for these counts at instant `now`.
    ProgressTexts texts(SteadyClock::time_point now, std::uint64_t done, std::uint64_t total,
                        std::optional<std::uint64_t> written) const;

  private:
    std::vector<std::string> pinned_rows(SteadyClock::time_point now, const ProgressTexts& t) const;

    bool at_most_;
    std::uint64_t at_most_bytes_;
    bool percent_only_;
    ClockSource clock_;
    std::optional<StageSteps> steps_;
    SteadyClock::time_point last_draw_;
    SteadyClock::time_point last_tick_;
    SteadyClock::time_point started_;
};

// "  " bold label (7 columns) " " [green bar of min(room, 40) cells and a space] main text, the
// bar only when room (console width less the main text's width, the label's bytes and 10) is
// at least 20.
std::string progress_line(std::string_view stage, const ProgressTexts& texts, int console_width);

}  // namespace kd
