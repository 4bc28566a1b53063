/*
 * Feeds byte strings to the screen and checks the cursor, the rows of text and the scrolling
 * region. One test runs a table of inputs on fresh screens; the others build up state on a single
 * screen, so their steps depend on order.
 */
#include "platform/emulated/vt_screen.h"

#include <gtest/gtest.h>

namespace kd::emulated {
namespace {

// Drops the blank cells that pad a row to the screen width; spaces inside the text stay.
std::string trimmed(const VtScreen& s, int row) {
    std::string text = s.row_text(row);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

TEST(VtScreen, CursorFollowsTheSequencesTheProgramWrites) {
    struct Case {
        std::string bytes;
        int row, column;  // 0-based cursor afterwards
    };
    // The literals around ESC 7 and ESC 8 are split because a hex escape takes in every hex digit
    // that follows, so "\x1b7" would be one number.
    const Case cases[] = {
        {"abc", 0, 3},
        {"abc\r", 0, 0},
        {"ab\ncd", 1, 2},  // a line feed returns to the first column
        {"\x1b[5;7H", 4, 6},
        {"\x1b[5;7f", 4, 6},
        {"\x1b[99;99H", 9, 19},  // clamped to the 20 × 10 screen
        {"\x1b[3;4H\x1b[12G", 2, 11},
        {"\x1b[3;4H\x1b[H", 0, 0},
        {"\x1b[3;4H\x1b[2J", 2, 3},  // clearing leaves the cursor
        {"\x1b[3;4H\x1b"
         "7\x1b[8;1Hxyz\x1b"
         "8",
         2, 3},
        {"\x1b[3;4H\x1b[2;6r", 0, 0},  // setting margins homes the cursor
        {"\x1b[3;4H\x1b[91mred\x1b[0m", 2, 6},
        {"\x1b[?25l\x1b]0;title\x07x", 0, 1},
        {"12345678901234567890", 0, 19},  // the last column waits to wrap
        {"12345678901234567890x", 1, 1},
        {"é─█", 0, 3},
    };
    for (const Case& c : cases) {
        VtScreen s(20, 10);
        s.write(c.bytes);
        EXPECT_EQ(s.cursor_row(), c.row) << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.cursor_column(), c.column) << testing::PrintToString(c.bytes);
    }
}

TEST(VtScreen, ScrollingRegionAndErasing) {
    VtScreen s(10, 6);
    s.write("top\n");
    // Sets region rows 1 to 3 (0-based), which homes the cursor, and then moves to the region's
    // first row.
    s.write("\x1b[2;4r\x1b[2;1H");
    s.write("a\nb\nc\nd");  // scrolls rows 2..4 only
    EXPECT_EQ(trimmed(s, 0), "top");
    EXPECT_EQ(trimmed(s, 1), "b");
    EXPECT_EQ(trimmed(s, 2), "c");
    EXPECT_EQ(trimmed(s, 3), "d");
    EXPECT_EQ(trimmed(s, 4), "");
    EXPECT_EQ(s.cursor_row(), 3);

    // The bare r restores the full-screen region. Erasing from column 1 leaves only the "t" of
    // "top".
    s.write("\x1b[r\x1b[1;2H\x1b[K");
    EXPECT_EQ(trimmed(s, 0), "t");
    s.write("\x1b[2;1H\x1b[2K");
    EXPECT_EQ(trimmed(s, 1), "");
    s.write("\x1b[3;1H\x1b[J");
    EXPECT_EQ(trimmed(s, 2), "");
    EXPECT_EQ(trimmed(s, 3), "");
    EXPECT_EQ(trimmed(s, 0), "t");

    // Text split inside a sequence and inside a character arrives whole.
    s.write("\x1b[6;1H\x1b[");
    s.write("2;3H\xe2\x94");
    s.write("\x82");
    // Two spaces and the three UTF-8 bytes of the line character make the five bytes compared.
    EXPECT_EQ(s.row_text(1).substr(0, 5), "  │");
}

TEST(VtScreen, LineFeedOnTheLastRowScrollsTheWholeScreen) {
    VtScreen s(5, 3);
    // The third line feed comes on the bottom row, so "1" scrolls off and "4" lands on row 2.
    s.write("1\n2\n3\n4");
    EXPECT_EQ(trimmed(s, 0), "2");
    EXPECT_EQ(trimmed(s, 2), "4");
    s.resize(8, 4);
    EXPECT_EQ(trimmed(s, 0), "2");
    EXPECT_EQ(s.cursor_row(), 2);
    EXPECT_EQ(s.region_bottom(), 3);
}

}  // namespace
}  // namespace kd::emulated
