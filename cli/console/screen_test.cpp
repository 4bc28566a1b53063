/*
 * Drives a Screen against a test console and checks the grid of characters left on it, the raw
 * text of its writes and the trace lines. The fixture owns both, and tests of the framed view call
 * begin() first: before it, messages go out as plain lines and status text is dropped. In the
 * resize tests the console changes size on its own, and the next say() finds out and redraws. Rows
 * and columns count from 1, and an expected row is spelled out to the full width with its last
 * column blank.
 */
#include "cli/console/screen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/console/console_flags.h"
#include "core/diag/trace.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

// n counts copies of s, not bytes: ─ takes three bytes but one cell, so repeat("─", 47) spans 47
// cells.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string blanks(int n) {
    return std::string(static_cast<std::size_t>(n), ' ');
}

bool contains(const std::vector<std::string>& lines, std::string_view wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A 50 × 20 console with two header rows: panel_width 39, panel_left 5, panel rows 4..18,
// six pinned rows 5..10 and their separator at 11, region 12..17, status 19, frame edge 20.
class ScreenTest : public ::testing::Test {
  protected:
    static constexpr int W = 50;
    static constexpr int H = 20;

    // The escape output flag lives outside the fixture, so it is set here and cleared in the
    // destructor; otherwise it would carry over into the next test. Tracing has to run before
    // begin_run, whose trace line some tests look up.
    ScreenTest() : console_(W, H) {
        set_vt_available(true);
        (void)start_trace();
    }
    ~ScreenTest() override { set_vt_available(false); }

    void begin() { screen_.begin_run({"HEADER ONE", "HEADER TWO"}); }
    // A framed panel row holding `text` between two box sides.
    static std::string framed(std::string_view text, std::string_view side = "│") {
        // The row adds up to 50 cells: 5 + 1 + 1 + 37 + 1 + 1 + 4. size() counts bytes, so the
        // text must be ASCII, and at most 37 long: a negative count would become a huge size_t in
        // blanks().
        return "│    " + std::string(side) + " " + std::string(text) +
               blanks(37 - static_cast<int>(text.size())) + " " + std::string(side) + "  │ ";
    }
    // A log region row. The region's rows take the side of its bottom row, 13 rows below the
    // panel top: at phase 0 that is a gap of the dashed side ((13 + 0) mod 5 = 3).
    static std::string region(std::string_view text) { return framed(text, " "); }
    std::string last_write() const { return console_->writes().back(); }

    // Declared before screen_ so that the console is set up first and destroyed last.
    test::ScopedTestConsole console_;
    Screen screen_;
};

TEST_F(ScreenTest, FramedViewRowByRow) {
    begin();
    ASSERT_TRUE(screen_.frame_up());
    screen_.draw_pinned({"pinned one", "pinned two"});
    screen_.say("hello");
    screen_.set_status("status text");

    const std::string dashes = repeat("───  ", 7) + "─── ";  // phase 0, 39 cells
    EXPECT_EQ(console_->row(1), "HEADER ONE" + blanks(40));
    EXPECT_EQ(console_->row(2), "HEADER TWO" + blanks(40));
    EXPECT_EQ(console_->row(3), "│" + blanks(47) + "│ ");
    EXPECT_EQ(console_->row(4), "│    ┌" + dashes + "┐  │ ");
    EXPECT_EQ(console_->row(5), framed("pinned one"));
    EXPECT_EQ(console_->row(6), framed("pinned two"));
    EXPECT_EQ(console_->row(10), framed(""));
    EXPECT_EQ(console_->row(11), "│    │ " + repeat("─", 35) + "   │  │ ");  // dim separator
    EXPECT_EQ(console_->row(12), region(""));
    // The newest message stands one row above the cursor; the region's bottom row stays free for
    // the next one.
    EXPECT_EQ(console_->row(16), region("hello"));
    EXPECT_EQ(console_->row(17), region(""));  // the cursor's row shows the sides at once
    EXPECT_EQ(console_->row(18), "│    └" + dashes + "┘  │ ");
    EXPECT_EQ(console_->row(19), "│status text" + blanks(36) + "│ ");
    EXPECT_EQ(console_->row(20), "└" + repeat("─", 47) + "┘ ");
    EXPECT_EQ(console_->cursor_row(), 17);
    EXPECT_FALSE(last_write().empty());
    EXPECT_NE(last_write().find("\x1b[92m│\x1b[0m"), std::string::npos);
}

// The dashes run clockwise, one cell a phase: right along the top, down the right side, left along
// the bottom, up the left side. A side cell r rows below the panel top is drawn when (r + phase)
// mod 5 is under 3 on the left, (r - phase) mod 5 on the right. Row 7 has r = 3: a gap on both
// sides at phase 0, but drawn on the right at phase 1, as 3 - 1 = 2.
TEST_F(ScreenTest, DashesTravelWithThePhaseAndStopWhenDone) {
    begin();
    struct Case {
        int advance;
        std::string top, bottom;
        std::string left_sides, right_sides;  // rows 5..9
    };
    // The cases share one Screen, so advance adds to the case before: 0, 1 and 1 give phases 0, 1
    // and 2.
    const Case cases[] = {
        {0, "───  ───  ", "───  ───  ", "││  │", "││  │"},
        {1, " ───  ─── ", "──  ───  ─", "│  ││", "│││  "},
        {1, "  ───  ───", "─  ───  ──", "  │││", " │││ "},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.advance; ++i)
            screen_.advance_phase();
        screen_.draw_frame();
        std::string top, bottom, left, right;
        for (int col = 7; col <= 16; ++col) {  // the first ten cells of each edge
            top += console_->cell(4, col);
            bottom += console_->cell(18, col);
        }
        for (int row = 5; row <= 9; ++row) {
            left += console_->cell(row, 6);
            right += console_->cell(row, 46);
        }
        SCOPED_TRACE(fmt::format("phase {}", screen_.phase()));
        EXPECT_EQ(top, c.top);
        EXPECT_EQ(bottom, c.bottom);
        EXPECT_EQ(left, c.left_sides);
        EXPECT_EQ(right, c.right_sides);
        EXPECT_NE(last_write().find("\x1b[94m┌"), std::string::npos);
    }
    // A failed frame has no gaps at whatever phase it stopped, here 2, and its colour goes from
    // bright blue to bright red.
    screen_.set_frame_state(FrameState::Failed);
    screen_.draw_frame();
    EXPECT_EQ(console_->row(4), "│    ┌" + repeat("─", 39) + "┐  │ ");
    EXPECT_EQ(console_->row(18), "│    └" + repeat("─", 39) + "┘  │ ");
    EXPECT_EQ(console_->cell(7, 6), "│");
    EXPECT_EQ(console_->cell(8, 46), "│");
    EXPECT_NE(last_write().find("\x1b[91m┌"), std::string::npos);
    // Every drawing leaves the cursor where the region writes.
    EXPECT_TRUE(
        last_write().starts_with("\x1b"
                                 "7"));
    // ESC 7 saves the cursor and ESC 8 restores it. The literals are split because a hex escape
    // takes in every hex digit after it: \x1b8 in one piece would be a single, too large
    // character.
    EXPECT_TRUE(
        last_write().ends_with("\x1b"
                               "8"));
    EXPECT_EQ(console_->cursor_row(), 17);
}

TEST_F(ScreenTest, SayColoursByPrefix) {
    struct Case {
        std::string text, coloured;
    };
    const Case cases[] = {
        {"error: disk vanished", "\x1b[91merror: disk vanished\x1b[0m"},
        {"refused: target too small", "\x1b[91mrefused: target too small\x1b[0m"},
        {"warning: slow", "\x1b[33mwarning: slow\x1b[0m"},
        {"errors were found", "errors were found"},
        {"the copy was refused", "the copy was refused"},
        {"no warning: here", "no warning: here"},
        {"Error: capitalised", "Error: capitalised"},
    };
    // A prefix counts only at the very start, in lower case and with its colon; the whole line is
    // then coloured, not just the prefix.
    for (const Case& c : cases)
        EXPECT_EQ(colour_by_prefix(c.text), c.coloured) << c.text;

    begin();
    screen_.say("error: disk vanished");
    EXPECT_NE(last_write().find("\x1b[91merror: disk vanished\x1b[0m"), std::string::npos);
    EXPECT_EQ(console_->row(16), region("error: disk vanished"));
}

TEST_F(ScreenTest, LongMessageIsCutInTheFrameAndWholeWithout) {
    // 300 characters. The plain line keeps them all, while the frame shows 37: panel_width 39 less
    // one blank at each side.
    const std::string long_text = repeat("0123456789", 30);
    screen_.say(long_text);  // frame down: a plain line
    EXPECT_EQ(last_write(), long_text + "\n");
    EXPECT_EQ(console_->rows().size(), 20u);

    begin();
    screen_.say(long_text);
    EXPECT_EQ(console_->row(16), region(long_text.substr(0, 37)));
    EXPECT_EQ(screen_.scrollback().back(), long_text);  // held whole for a wider replay
}

TEST_F(ScreenTest, MultiLineMessagePushesEachLineAndScrollsPerLine) {
    begin();
    screen_.say("one\ntwo\r\nthree");
    EXPECT_EQ(screen_.scrollback(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(console_->row(14), region("one"));
    EXPECT_EQ(console_->row(15), region("two"));
    EXPECT_EQ(console_->row(16), region("three"));
    // The whole message goes out in one write with a line feed for each of its lines, and the \r
    // before a line break is not kept.
    const std::string drawing = last_write();
    EXPECT_EQ(std::count(drawing.begin(), drawing.end(), '\n'), 3);
    screen_.say("");
    EXPECT_EQ(screen_.scrollback().back(), "");
    EXPECT_EQ(console_->row(16), region(""));
}

TEST_F(ScreenTest, SayBringsACursorBelowTheRegionBack) {
    begin();
    write_console("\x1b[19;1H");  // a prompt left the cursor on the status row
    screen_.say("back inside");
    // The cursor must be on the region's bottom row before the line feed, since only there does
    // the feed scroll the region. The status row is drawn again in the same call.
    EXPECT_TRUE(last_write().starts_with("\x1b[17;1H\n"));
    EXPECT_EQ(console_->row(16), region("back inside"));
    EXPECT_EQ(console_->row(19), "│" + blanks(47) + "│ ");
}

TEST_F(ScreenTest, SayStartsEachRowAtTheFirstColumnWhereverTheCursorWas) {
    begin();
    write_console("^C");  // a key echoed by the terminal moved the cursor along the row
    screen_.say("stopped");
    EXPECT_EQ(console_->row(16), region("stopped"));
    EXPECT_EQ(console_->row(17), region(""));
}

TEST_F(ScreenTest, AResizeRebuildsAHeaderMadeForTheWidth) {
    // The header is a function here, called again for each new width: 50 columns give 49 signs, 60
    // give 59 and 52 give 51, so the last column stays blank.
    screen_.begin_run([](int width) {
        return std::vector<std::string>{repeat("=", width - 1), "title"};
    });
    EXPECT_EQ(console_->row(1), repeat("=", 49) + " ");
    console_->resize(60, 24);
    screen_.say("after");
    EXPECT_EQ(console_->row(1), repeat("=", 59) + " ");
    EXPECT_EQ(console_->row(2), "title" + blanks(55));
    console_->resize(52, 24);  // narrower: the old edge would wrap onto the next row
    screen_.say("narrower");
    EXPECT_EQ(console_->row(1), repeat("=", 51) + " ");
    EXPECT_EQ(console_->row(2), "title" + blanks(47));
}

TEST_F(ScreenTest, ScrollbackHoldsTheNewest400AndAResizeReplaysARegionOfThem) {
    begin();
    screen_.draw_pinned({"pinned"});
    for (int i = 0; i < 450; ++i)
        screen_.say(fmt::format("message {}", i));
    std::vector<std::string> held = screen_.scrollback();
    ASSERT_EQ(held.size(), 400u);
    EXPECT_EQ(held.front(), "message 50");
    EXPECT_EQ(held.back(), "message 449");

    // 60 × 24: panel_width 49, panel_left 5, pinned rows, region 12..21 (ten rows).
    console_->resize(60, 24);
    // Cleared after the resize and before say(), so the writes counted below are those of the
    // redraw that say() starts on finding a new size.
    console_->clear_writes();
    screen_.say("after");
    const auto writes = console_->writes();
    const auto replayed = std::count_if(writes.begin(), writes.end(), [](const std::string& w) {
        return w.find("message ") != std::string::npos;
    });
    EXPECT_EQ(replayed, 10);  // one region's worth, newest
    EXPECT_NE(writes.back().find("after"), std::string::npos);
    EXPECT_TRUE(contains(console_->trace_lines(), "reflow: was 50x20, now 60x24"));
    const Layout l = screen_.layout();
    EXPECT_EQ(l.width, 60);
    EXPECT_EQ(l.region_top, 12);
    EXPECT_EQ(l.region_bottom, 21);
    const auto wide = [](std::string_view text) {
        return "│    │ " + std::string(text) + blanks(47 - static_cast<int>(text.size())) +
               " │  │ ";
    };
    EXPECT_EQ(console_->row(1), "HEADER ONE" + blanks(50));
    EXPECT_EQ(console_->row(5), wide("pinned"));
    // The replay writes messages 440 to 449. Row 21 stays free for the cursor, so nine of them
    // show, with 441 on row 12; "after" then scrolls the region once more and 442 takes that row.
    EXPECT_EQ(console_->row(12), wide("message 442"));
    EXPECT_EQ(console_->row(19), wide("message 449"));
    EXPECT_EQ(console_->row(20), wide("after"));
    EXPECT_EQ(console_->row(23), "│" + blanks(57) + "│ ");
    // The replay is not recorded again.
    held = screen_.scrollback();
    ASSERT_EQ(held.size(), 400u);
    // Only "after" was added: it pushed out the oldest entry and moved "message 449" from index
    // 399 to 398.
    EXPECT_EQ(held[398], "message 449");
    EXPECT_EQ(held[399], "after");
}

TEST_F(ScreenTest, TooSmallConsoleDeclinesAndPrintsPlainLines) {
    struct Case {
        int width, height;
        bool up;
    };
    // Two header rows need 11 rows and 50 columns.
    for (const Case c : {Case{49, 30, false}, Case{50, 10, false}, Case{50, 11, true}}) {
        console_->resize(c.width, c.height);
        // A new Screen for each size keeps an earlier case from affecting the answer. The first
        // size fails on width alone, the second on height alone, and the third is just enough.
        Screen screen;
        screen.begin_run({"HEADER ONE", "HEADER TWO"});
        EXPECT_EQ(screen.frame_up(), c.up) << c.width << "x" << c.height;
        if (!c.up) {
            EXPECT_TRUE(
                contains(console_->trace_lines(),
                         fmt::format("begin_run declined: {}x{} is too small for 2 header rows",
                                     c.width, c.height)));
            screen.say("plain");
            EXPECT_EQ(last_write(), "plain\n");
        }
    }
}

TEST_F(ScreenTest, BeginRunTracesItsLayoutAndNeedsVirtualTerminalOutput) {
    set_vt_available(false);
    begin();
    EXPECT_FALSE(screen_.frame_up());
    EXPECT_TRUE(console_->writes().empty());

    set_vt_available(true);
    begin();
    // The vt field follows the console's own mode, not the flag set above: 0x0003 gives false
    // here, and 0x0007, which adds bit 0x0004, gives true at the end.
    EXPECT_TRUE(contains(console_->trace_lines(),
                         "begin_run 50x20 header=2 panel=4..18 region=12..17 status=19 "
                         "panel_left=5 panel_width=39 mode=0x0003 vt=false"));
    console_->set_console(false);
    Screen other;
    // One header row fewer moves the panel top from 4 to 3 and the region top from 12 to 11. The
    // panel is 11 cells narrower than the console: 80 gives 69, as 50 gives 39.
    other.begin_run({"H"});  // not a console: measured as 80 × 25
    EXPECT_TRUE(contains(console_->trace_lines(),
                         "begin_run 80x25 header=1 panel=3..23 region=11..22 status=24 "
                         "panel_left=5 panel_width=69 not a console"));
    console_->set_handle_missing(sys::StdHandle::Output, true);
    other.begin_run({"H"});
    EXPECT_TRUE(contains(console_->trace_lines(),
                         "begin_run 80x25 header=1 panel=3..23 region=11..22 status=24 "
                         "panel_left=5 panel_width=69 no output handle"));
    console_->set_handle_missing(sys::StdHandle::Output, false);
    console_->set_console(true);
    EXPECT_TRUE(sys::host().set_console_mode(sys::host().std_handle(sys::StdHandle::Output), 0x7));
    other.begin_run({"H"});
    EXPECT_TRUE(contains(console_->trace_lines(),
                         "begin_run 50x20 header=1 panel=3..18 region=11..17 status=19 "
                         "panel_left=5 panel_width=39 mode=0x0007 vt=true"));
}

TEST_F(ScreenTest, StatusAndAttentionLines) {
    screen_.set_status("ignored while down");
    screen_.set_attention("ignored while down");
    EXPECT_TRUE(console_->writes().empty());
    begin();
    screen_.set_attention("Hold: press Enter");
    // Attention text is indented by two cells, while a status starts right at the side: 1 + 2 + 17
    // + 28 + 2 = 50.
    EXPECT_EQ(console_->row(19), "│  Hold: press Enter" + blanks(28) + "│ ");
    EXPECT_NE(last_write().find("\x1b[33mHold: press Enter\x1b[0m"), std::string::npos);
    screen_.set_status(repeat("s", 60));  // cut to W-3
    EXPECT_EQ(console_->row(19), "│" + repeat("s", 47) + "│ ");
}

TEST_F(ScreenTest, EndRunTakesTheFrameDown) {
    begin();
    screen_.end_run();
    EXPECT_FALSE(screen_.frame_up());
    // Scrolling is given back to the whole screen first, then the cursor goes to the last row and
    // erases the frame's bottom edge, so that plain lines follow from there.
    EXPECT_EQ(last_write(), "\x1b[r\x1b[20;1H\x1b[2K");
    screen_.say("plain again");
    EXPECT_EQ(last_write(), "plain again\n");
    screen_.draw_frame();
    screen_.draw_pinned({"x"});
    EXPECT_EQ(last_write(), "plain again\n");
}

TEST_F(ScreenTest, NoPinnedBlockWithoutRoomForIt) {
    // The region ends three rows above the last, here at 14. Under a pinned block and its
    // separator it would keep only rows 12..14; without them it has 5..14.
    console_->resize(50, 17);  // n+15 rows: the region starts right below the panel top
    begin();
    EXPECT_EQ(screen_.layout().pinned_rows, 0);
    EXPECT_EQ(screen_.layout().region_top, 5);
    console_->clear_writes();
    screen_.draw_pinned({"nothing"});
    EXPECT_TRUE(console_->writes().empty());
}

TEST_F(ScreenTest, CrashResetMarksTheFrameDownWithoutWriting) {
    // Uses the shared screen() instead of screen_, because mark_console_reset() takes no Screen
    // and has to find one by itself.
    screen().begin_run({"H1"});
    ASSERT_TRUE(screen().frame_up());
    console_->clear_writes();
    mark_console_reset();
    EXPECT_FALSE(screen().frame_up());
    EXPECT_TRUE(console_->writes().empty());
}

}  // namespace
}  // namespace kd
