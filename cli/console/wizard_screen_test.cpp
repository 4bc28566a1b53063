/*
 * Tests the wizard's painting at two levels: the text built for one paint, and what reaches a test
 * console over a series of paints. The second level depends on the size remembered between paints,
 * so it starts by clearing that state.
 */
#include "cli/console/wizard_screen.h"

#include <gtest/gtest.h>

#include "tests/support/test_console_host.h"

namespace kd {
namespace {

TEST(WizardScreen, PaintIsOneBufferOfAtMostHLines) {
    EXPECT_EQ(wizard_paint({"a", "b"}, {40, 10}, false), "\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J");
    EXPECT_EQ(wizard_paint({"a"}, {40, 10}, true), "\x1b[2J\x1b[Ha\x1b[K\x1b[J");
    const std::vector<std::string> many(12, "x");
    const std::string painted = wizard_paint(many, {40, 10}, false);
    // The letter x occurs in no escape sequence, so the count is the number of lines kept: 10 of
    // 12.
    EXPECT_EQ(std::count(painted.begin(), painted.end(), 'x'), 10);
}

TEST(WizardScreen, ClearsOnlyWhenTheSizeChanged) {
    test::ScopedTestConsole console(40, 10);
    clear_wizard_screen_flags();
    struct Step {
        ConsoleSize size;
        bool clears;
    };
    // Each size is judged against the step before it, so a change of width alone or height alone
    // must clear.
    const Step steps[] = {
        {{40, 10}, true},  // the first paint
        {{40, 10}, false}, {{60, 10}, true}, {{60, 12}, true}, {{60, 12}, false},
    };
    for (const Step& step : steps) {
        console->clear_writes();
        paint_wizard_screen({"Choose the source disk", "  disk:0"}, step.size);
        ASSERT_EQ(console->writes().size(), 1u);
        EXPECT_EQ(console->writes()[0].starts_with("\x1b[2J"), step.clears)
            << step.size.width << "x" << step.size.height;
    }
    // The test console stays 40 columns wide whatever size was passed: 22 characters of text and
    // 18 spaces.
    EXPECT_EQ(console->row(1), "Choose the source disk" + std::string(18, ' '));
    EXPECT_EQ(console->row(2), "  disk:0" + std::string(32, ' '));
    EXPECT_EQ(console->row(3), std::string(40, ' '));
    // The next paint repeats the last size, 60x12, so only this reset can make it clear.
    clear_wizard_screen_flags();
    console->clear_writes();
    paint_wizard_screen({"again"}, {60, 12});
    EXPECT_TRUE(console->writes()[0].starts_with("\x1b[2J"));
}

}  // namespace
}  // namespace kd
