#include "cli/console/text.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(Text, VisibleWidthSkipsEscapesAndCountsCharacters) {
    EXPECT_EQ(visible_width(""), 0u);
    EXPECT_EQ(visible_width("abc"), 3u);
    EXPECT_EQ(visible_width("\x1b[91mab\x1b[0m"), 2u);
    EXPECT_EQ(visible_width("é─█"), 3u);
    EXPECT_EQ(visible_width("a\x1b[2"), 1u);  // an unterminated escape runs to the end
}

// Terminals give East Asian wide characters two cells and combining marks none: a frame padded
// by characters would wrap its right border or fall short of it.
TEST(Text, WidthsAreTerminalCells) {
    EXPECT_EQ(visible_width("备份"), 4u);
    EXPECT_EQ(visible_width("ｆｕｌｌ"), 8u);
    EXPECT_EQ(visible_width("e\u0301te\u0301"), 3u);  // "été" with combining accents
    EXPECT_EQ(visible_width("💾 x"), 4u);
    EXPECT_EQ(fit_to("备份盘", 3), "备");                 // half a wide character is no character
    EXPECT_EQ(fit_to("e\u0301x", 1), "e\u0301");        // the accent stays with its letter
    EXPECT_EQ(pad_to("备份盘", 5), "备份 ");
    EXPECT_EQ(visible_width(pad_to("备a", 6)), 6u);
    EXPECT_EQ(ellipsize_left("共享文件夹", 6), "…件夹");
    EXPECT_EQ(wrap("备份 备份", "", 5), (std::vector<std::string>{"备份", "备份"}));
}

TEST(Text, FitToCutsVisibleCharactersAndKeepsEscapes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string fitted;
    };
    const Case cases[] = {
        {"hello", 3, "hel"},
        {"abc", 5, "abc"},
        {"é─xyz", 2, "é─"},
        {"\x1b[91mhello\x1b[0m", 3, "\x1b[91mhel"},
        {"ab\x1b[0mcd", 2, "ab\x1b[0m"},  // escapes before the next visible character stay
        {"\x1b[1mab", 0, "\x1b[1m"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_to(c.text, c.n), c.fitted) << c.text;
}

TEST(Text, PadToCutsAndFillsToExactlyN) {
    EXPECT_EQ(pad_to("abc", 5), "abc  ");
    EXPECT_EQ(pad_to("abcdef", 3), "abc");
    EXPECT_EQ(pad_to("é─", 3), "é─ ");
    EXPECT_EQ(pad_to("", 2), "  ");
}

TEST(Text, EllipsizeLeftKeepsTheEnd) {
    const std::string path = "C:\\Images\\backups\\disk0001.vhdx";  // 31 characters
    EXPECT_EQ(ellipsize_left(path.substr(1), 10), "…0001.vhdx");
    EXPECT_EQ(ellipsize_left("short", 10), "short");
    EXPECT_EQ(ellipsize_left("exactly10!", 10), "exactly10!");
    EXPECT_EQ(ellipsize_left("ééééé", 3), "…éé");
}

TEST(Text, WrapFillsWordsGreedily) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(wrap("the quick brown fox", "  ", 12), (Lines{"  the quick", "  brown fox"}));
    // A word longer than the line stands alone, uncut.
    EXPECT_EQ(wrap("a verylongword b", "", 5), (Lines{"a", "verylongword", "b"}));
    EXPECT_EQ(wrap("one\ntwo  three", "- ", 20), (Lines{"- one", "- two three"}));
    // An indent as wide as the line leaves one usable character.
    EXPECT_EQ(wrap("ab cd", "    ", 3), (Lines{"    ab", "    cd"}));
    EXPECT_EQ(wrap("abcd efgh", "", 9), (Lines{"abcd efgh"}));
    EXPECT_EQ(wrap("abcd efghi", "", 9), (Lines{"abcd", "efghi"}));
}

TEST(Text, BarRoundsHalvesAwayFromZeroAndClamps) {
    EXPECT_EQ(bar(0.5, 10), "█████░░░░░");
    EXPECT_EQ(bar(-0.3, 4), "░░░░");
    EXPECT_EQ(bar(2.0, 3), "███");
    EXPECT_EQ(bar(0.25, 10), "███░░░░░░░");  // 2.5 rounds up
    EXPECT_EQ(bar(0.04, 10), "░░░░░░░░░░");
    EXPECT_EQ(bar(0.5, 0), "");
}

}  // namespace
}  // namespace kd
