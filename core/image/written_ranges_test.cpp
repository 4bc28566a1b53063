#include "core/image/written_ranges.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(WrittenRanges, WritesInAnyOrderBecomeAscendingMergedRanges) {
    struct Case {
        std::vector<ByteRange> writes;
        std::vector<ByteRange> ranges;
    };
    const Case cases[] = {
        {{{0, 8}, {8, 16}, {32, 40}}, {{0, 16}, {32, 40}}},          // in order, touching
        {{{32, 40}, {0, 8}}, {{0, 8}, {32, 40}}},                     // before the others
        {{{0, 8}, {32, 40}, {16, 24}}, {{0, 8}, {16, 24}, {32, 40}}},  // between
        {{{0, 8}, {16, 24}, {32, 40}, {4, 36}}, {{0, 40}}},            // spanning several
        {{{10, 20}, {20, 30}, {5, 10}}, {{5, 30}}},                   // touching both ends
        {{{10, 20}, {12, 14}, {7, 7}}, {{10, 20}}},                   // inside; empty ignored
    };
    for (const Case& c : cases) {
        WrittenRanges written;
        for (const ByteRange& w : c.writes)
            written.add(w.start, w.end);
        EXPECT_EQ(written.ranges(), c.ranges);
    }
}

}  // namespace
}  // namespace kd
