/*
 * Checks window measuring against a test console, both for real rectangles and for the ways it can
 * fail.
 */
#include "cli/console/console_io.h"

#include <gtest/gtest.h>

#include "tests/support/test_console_host.h"

namespace kd {
namespace {

TEST(ConsoleMeasuring, WindowSizeWithMinimums) {
    struct Case {
        sys::SmallRect window;
        ConsoleSize size;
    };
    // The cases sit on both sides of each minimum: 40 × 10 stays as it is and 41 × 11 passes
    // through. In the last one the size comes from the difference of the edges, 129 - 10 + 1 =
    // 120, not from the right edge alone.
    const Case cases[] = {
        {{0, 0, 79, 24}, {80, 25}},       {{0, 0, 29, 4}, {40, 10}},  // too small: the minimums
        {{0, 0, 39, 9}, {40, 10}},        {{0, 0, 40, 10}, {41, 11}},
        {{10, 100, 129, 139}, {120, 40}},  // a window scrolled down the buffer
    };
    for (const Case& c : cases) {
        test::ScopedTestConsole console(200, 200);
        console->set_window(c.window);
        EXPECT_EQ(measure_console(), c.size) << c.window.right << "x" << c.window.bottom;
        EXPECT_EQ(console_width(), c.size.width);
        EXPECT_EQ(console_height(), c.size.height);
    }
}

TEST(ConsoleMeasuring, FailureGivesEightyByTwentyFive) {
    test::ScopedTestConsole console(120, 50);
    console->set_screen_info_fails(true);
    EXPECT_EQ(measure_console(), (ConsoleSize{80, 25}));
    console->set_screen_info_fails(false);
    console->set_console(false);
    EXPECT_EQ(measure_console(), (ConsoleSize{80, 25}));
    // An invalid handle gives the default size before the host is asked.
    EXPECT_EQ(measure_console(sys::invalid_handle), (ConsoleSize{80, 25}));
}

}  // namespace
}  // namespace kd
