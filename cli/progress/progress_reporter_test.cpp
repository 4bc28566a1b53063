/*
 * Checks the progress texts as pure values first, then what reaches a test console in each of the
 * drawing modes. The clock is moved by hand, so speeds, time left and throttling come out exact
 * without waiting. The console tests share a fixture that supplies an 80 by 25 console and
 * restores the escape-sequence flag, because that flag, the screen and the run's start are
 * process-wide. Each test therefore sets the mode it needs before it builds a reporter.
 */
#include "cli/progress/progress_reporter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/console/text.h"
#include "cli/progress/run_view_state.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

using namespace std::chrono_literals;
// 1 << 20 is 1,048,576. The 64-bit type makes products such as 1000 * MiB 64-bit too.
constexpr std::uint64_t MiB = 1 << 20;

// A clock the test moves by hand.
struct ManualClock {
    SteadyClock::time_point now{};
    ClockSource source() {
        // Captures the clock by pointer, so the clock must outlive the reporter and must not be
        // moved.
        return [this] { return now; };
    }
};

TEST(ProgressReporter, MainTextForms) {
    struct Case {
        const char* name;
        bool at_most;
        std::uint64_t at_most_bytes;
        bool percent_only;
        std::chrono::milliseconds elapsed;
        std::uint64_t done, total;
        std::optional<std::uint64_t> written;
        // Percentages are padded to five columns, which explains the leading spaces in the
        // expected texts below.
        const char* main;
        double fraction;
        const char* moved;
    };
    // In the rows with a speed, 200 MiB in 2 s is 100 MiB/s, and the remaining 800 MiB at that
    // speed take 8 s. The finished row moves 1000 MiB in 10 s, the same speed with no time left.
    const Case cases[] = {
        {"first half second: measuring",
         false,
         0,
         false,
         400ms,
         1 * MiB,
         10 * MiB,
         {},
         " 10.0%  1.0 MiB of 10.0 MiB  -  measuring...",
         0.1,
         " 10.0% of 10.0 MiB"},
        {"nothing moved yet",
         false,
         0,
         false,
         5s,
         0,
         10 * MiB,
         {},
         "  0.0%  0 B of 10.0 MiB  -  measuring...",
         0,
         "  0.0% of 10.0 MiB"},
        {"speed and time left",
         false,
         0,
         false,
         2s,
         200 * MiB,
         1000 * MiB,
         {},
         " 20.0%  200.0 MiB of 1000.0 MiB  -  100.0 MiB/s  8s left",
         0.2,
         " 20.0% of 1000.0 MiB"},
        {"total 0",
         false,
         0,
         false,
         2s,
         0,
         0,
         {},
         "100.0%  0 B of 0 B  -  measuring...",
         1,
         "100.0% of 0 B"},
        {"verification: no byte counts",
         false,
         0,
         true,
         2s,
         200 * MiB,
         1000 * MiB,
         {},
         " 20.0%  -  100.0 MiB/s  8s left",
         0.2,
         " 20.0% of 1000.0 MiB"},
        {"written of at most, running", true, 500 * MiB, false, 2s, 200 * MiB, 1000 * MiB, 50 * MiB,
         "50.0 MiB written of at most 500.0 MiB  8s left  -  100.0 MiB/s", 0.2,
         "50.0 MiB of at most 500.0 MiB"},
        {"written of at most, finished", true, 500 * MiB, false, 10s, 1000 * MiB, 1000 * MiB,
         400 * MiB, "400.0 MiB written  -  100.0 MiB/s", 1, "400.0 MiB of at most 500.0 MiB"},
        {"written without a bound", false, 0, false, 2s, 200 * MiB, 1000 * MiB, 50 * MiB,
         " 20.0%  200.0 MiB of 1000.0 MiB  -  100.0 MiB/s  8s left", 0.2, "50.0 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ProgressReporter reporter(c.at_most, c.at_most_bytes, c.percent_only, clock.source());
        // The instant is passed in directly, so the clock itself stays at the reporter's start.
        const ProgressTexts t = reporter.texts(clock.now + c.elapsed, c.done, c.total, c.written);
        EXPECT_EQ(t.main, c.main);
        EXPECT_DOUBLE_EQ(t.fraction, c.fraction);
        EXPECT_EQ(t.moved, c.moved);
    }
}

TEST(ProgressReporter, BarOnlyWithRoom) {
    // Room is 80 - (40 + 5 + 10) = 25, enough for a bar of 25 cells.
    ProgressTexts forty{std::string(40, 'x'), 0.5, {}, {}, {}};
    EXPECT_EQ(
        progress_line("write", forty, 80),
        fmt::format("  \x1b[1mwrite  \x1b[0m \x1b[92m{}\x1b[0m {}", bar(0.5, 25), forty.main));
    // Room is 80 - (60 + 5 + 10) = 5, below the 20 that a bar needs.
    ProgressTexts sixty{std::string(60, 'x'), 0.5, {}, {}, {}};
    EXPECT_EQ(progress_line("write", sixty, 80), "  \x1b[1mwrite  \x1b[0m " + sixty.main);
    // A wide console caps the bar at 40 cells.
    EXPECT_NE(progress_line("verify", forty, 200).find(bar(1.0 / 2, 40)), std::string::npos);
}

class ProgressOutput : public ::testing::Test {
  protected:
    // Drops whatever setting up the console wrote, so writes() holds only the test's own output.
    ProgressOutput() : console_(80, 25) { console_->clear_writes(); }
    // Puts the process-wide flag back, so a test that turned escape sequences on does not affect
    // the next one.
    ~ProgressOutput() override { set_vt_available(false); }
    std::vector<std::string> writes() const { return console_->writes(); }

    test::ScopedTestConsole console_;
    ManualClock clock_;
};

TEST_F(ProgressOutput, PlainLinesAtMostOnceASecondAndTheFinishAtOnce) {
    set_vt_available(false);
    ProgressReporter reporter(false, 0, true, clock_.source());
    const auto at = [&](std::chrono::milliseconds t, std::uint64_t done) {
        // Instants are absolute, counted from the epoch at which the reporter was built.
        clock_.now = SteadyClock::time_point{} + t;
        reporter.update("write", done, 100 * MiB, std::nullopt);
    };
    at(500ms, 10 * MiB);    // under a second after the reporter was built
    at(1000ms, 20 * MiB);   // drawn
    at(1900ms, 30 * MiB);   // under a second after that draw
    at(1950ms, 100 * MiB);  // the finish is never held back
    // At 1 s, 20 MiB gives 20 MiB/s and 80 / 20 = 4 s left. At the finish, 100 MiB over 1.95 s
    // gives 51.3 MiB/s.
    EXPECT_EQ(writes(), (std::vector<std::string>{
                            "  write  20.0%  -  20.0 MiB/s  4s left\n",
                            "  write 100.0%  -  51.3 MiB/s\n",
                        }));
}

TEST_F(ProgressOutput, OneLineRewrittenInPlaceThenEnded) {
    set_vt_available(true);
    ProgressReporter reporter(false, 0, true, clock_.source());
    // A full second must pass, or the throttle would hold the first line back.
    clock_.now += 1s;
    reporter.update("verify", 1 * MiB, 2 * MiB, std::nullopt);
    clock_.now += 1s;
    reporter.update("verify", 2 * MiB, 2 * MiB, std::nullopt);
    const auto w = writes();
    // Two rewrites of the line, then the newline that ends it.
    ASSERT_EQ(w.size(), 3u);
    // Each rewrite returns to column one and clears the line. The stage label is padded to seven
    // columns before its style is reset.
    EXPECT_TRUE(w[0].starts_with("\r\x1b[K  \x1b[1mverify \x1b[0m \x1b[92m")) << w[0];
    EXPECT_TRUE(w[0].ends_with("\x1b[0m  50.0%  -  1.0 MiB/s  1s left")) << w[0];
    EXPECT_TRUE(w[1].starts_with("\r\x1b[K")) << w[1];
    EXPECT_EQ(w[2], "\n");
}

// A stage that stops part-way (Ctrl+C, a read error) never draws its finish: the messages that
// follow start on a line of their own, and an empty one still shows as a gap.
TEST_F(ProgressOutput, ALineLeftOpenIsEndedBeforeTheNextMessage) {
    set_vt_available(true);
    {
        // The reporter goes out of scope without a finishing call, so nothing in it closes the
        // line.
        ProgressReporter reporter(false, 0, true, clock_.source());
        clock_.now += 1s;
        reporter.update("write", 1 * MiB, 2 * MiB, std::nullopt);
    }
    say("");
    say("Stopped by operator after 1.0 MiB.");
    // Rows are compared after trimming the blanks that fill them. For a blank row the search
    // returns npos, and npos + 1 wraps to 0, which erases the whole row.
    auto rows = console_->rows();
    for (std::string& row : rows)
        row.erase(row.find_last_not_of(' ') + 1);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(rows[0].contains("50.0%")) << rows[0];
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "Stopped by operator after 1.0 MiB.");
}

TEST_F(ProgressOutput, FramedViewPinnedRowsAndStatusLine) {
    set_vt_available(true);
    // Clears any start left in the process-wide state, so the Time row shows "-" and elapsed
    // counts from the reporter.
    set_run_start(std::nullopt);
    screen().begin_run({"HEADER"});
    ASSERT_TRUE(screen().frame_up());
    show_step("disk:1", "D:\\pc.vhdx", "preparing the target", "copy the data");
    const auto rows = [&] { return console_->rows(); };
    const auto has = [&](std::string_view text) {
        return std::ranges::any_of(rows(), [&](const std::string& r) { return r.contains(text); });
    };
    // Labels are padded to ten columns and followed by a space, hence six spaces after "Doing".
    EXPECT_TRUE(has("Doing      preparing the target"));
    EXPECT_TRUE(has("Moved      nothing yet"));
    EXPECT_TRUE(has("Time       started -"));
    EXPECT_TRUE(has("Then       copy the data"));

    ProgressReporter reporter(false, 0, false, clock_.source());
    reporter.with_steps("copying data", "disk:1", "D:\\pc.vhdx", "verify");
    // The border moves every 150 ms even while the throttle holds the line back.
    const std::int64_t phase = screen().phase();
    // 160 ms passes the 150 ms tick but not the one-second draw, so the phase moves while the rows
    // of show_step() remain.
    clock_.now += 160ms;
    reporter.update("write", 1, 1000 * MiB, std::nullopt);
    EXPECT_EQ(screen().phase(), phase + 1);
    EXPECT_FALSE(has("Doing      copying data"));
    // Only 100 ms after the last tick, so the phase stays where it was.
    clock_.now += 100ms;
    reporter.update("write", 2, 1000 * MiB, std::nullopt);
    EXPECT_EQ(screen().phase(), phase + 1);
    clock_.now = SteadyClock::time_point{} + 2s;
    reporter.update("write", 200 * MiB, 1000 * MiB, std::nullopt);
    EXPECT_TRUE(has("Doing      copying data"));
    // One space more than the label needs, because " 20.0" is padded to five columns.
    EXPECT_TRUE(has("Moved       20.0% of 1000.0 MiB   100.0 MiB/s"));
    EXPECT_TRUE(has("Time       started -, 2s elapsed,  8s left"));
    EXPECT_TRUE(has("write   ")) << "status line";
    EXPECT_TRUE(has("20.0%  200.0 MiB of 1000.0 MiB  -  100.0 MiB/s  8s left"));
    EXPECT_EQ(shown_endpoints()->to, "D:\\pc.vhdx");
    // The screen is process-wide, so the frame is closed here rather than left up for a later
    // test.
    screen().end_run();
}

}  // namespace
}  // namespace kd
