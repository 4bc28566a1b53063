/*
 * Runs both duration forms on the same inputs, from zero through both sides of the minute and hour
 * limits to an hour count of three digits.
 */
#include "cli/progress/duration_text.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(DurationText, RunningAndSummaryForms) {
    struct Case {
        std::uint64_t seconds;
        const char* running;
        const char* summary;
    };
    const Case cases[] = {
        {0, "0s", "0s"},
        {5, "5s", "5s"},
        {59, "59s", "59s"},
        {61, "1m 01s", "1m 1s"},
        {65, "1m 05s", "1m 5s"},
        {3599, "59m 59s", "59m 59s"},
        {3600, "1h 00m 00s", "1h 0m 0s"},
        {3601, "1h 00m 01s", "1h 0m 1s"},
        {3725, "1h 02m 05s", "1h 2m 5s"},
        {100 * 3600 + 7, "100h 00m 07s", "100h 0m 7s"},
    };
    for (const Case& c : cases) {
        // Names the failing row by its seconds, since the rows share these two checks.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(duration_text(c.seconds), c.running);
        EXPECT_EQ(elapsed_text(c.seconds), c.summary);
    }
}

}  // namespace
}  // namespace kd
