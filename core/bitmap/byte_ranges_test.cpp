#include "core/bitmap/byte_ranges.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ByteRanges, SubtractionKeepsTheUncoveredPiecesInOrder) {
    struct Case {
        Ranges from, remove, expected;
    };
    const std::vector<Case> cases = {
        {{{0, 100}}, {}, {{0, 100}}},
        {{{0, 100}}, {{0, 100}}, {}},
        {{{0, 100}}, {{10, 20}, {30, 40}}, {{0, 10}, {20, 30}, {40, 100}}},
        {{{0, 10}, {20, 30}, {40, 50}}, {{5, 45}}, {{0, 5}, {45, 50}}},
        {{{10, 20}}, {{0, 5}, {25, 30}}, {{10, 20}}},
        {{{0, 10}, {10, 20}}, {{8, 12}}, {{0, 8}, {12, 20}}},
        {{{0, 50}, {60, 70}}, {{40, 65}}, {{0, 40}, {65, 70}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(subtract_ranges(c.from, c.remove), c.expected);
}

TEST(ByteRanges, NormalisingSortsAndJoinsTouchingAndOverlappingRanges) {
    EXPECT_EQ(normalise_ranges({{50, 60}, {0, 10}, {10, 20}, {55, 70}, {30, 40}}),
              (Ranges{{0, 20}, {30, 40}, {50, 70}}));
}

TEST(ByteRanges, BridgingFillsGapsUpToTheMergeGapOnly) {
    const Ranges r{{0, 10}, {20, 30}, {41, 50}};
    EXPECT_EQ(bridge_ranges(r, 10), (Ranges{{0, 30}, {41, 50}}));
    EXPECT_EQ(bridge_ranges(r, 11), (Ranges{{0, 50}}));
    EXPECT_EQ(bridge_ranges(r, 0), r);
}

TEST(ByteRanges, ClippingDropsAndLowersAtTheLength) {
    Ranges r{{0, 10}, {20, 30}, {40, 50}};
    clip_ranges(r, 25);
    EXPECT_EQ(r, (Ranges{{0, 10}, {20, 25}}));
    clip_ranges(r, 20);
    EXPECT_EQ(r, (Ranges{{0, 10}}));
}

}  // namespace
}  // namespace kd
