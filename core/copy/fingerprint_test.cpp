/*
 * Pins the hash functions to fixed values, so a change to the algorithm shows up, and checks how
 * ranges are clipped at chunk borders.
 */
#include "core/copy/fingerprint.h"

#include <gtest/gtest.h>

#include <vector>

namespace kd {
namespace {

std::vector<std::byte> counting(std::size_t n, unsigned step = 1) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::byte>((i * step) & 0xFF);
    return out;
}

// Values worked out independently from the definitions.
TEST(Fingerprint, KnownValues) {
    EXPECT_EQ(block_hash({}), 0x04FE5FC0E8CE0AF9ull);
    const std::vector<std::byte> one = {std::byte{1}};
    EXPECT_EQ(block_hash(one), 0x5CB5F4CB9619C3A5ull);
    EXPECT_EQ(block_hash(counting(40)), 0xE2B931054D4D5E61ull);  // one block and a tail
    // 2048 full blocks of zeros and no tail.
    EXPECT_EQ(block_hash(std::vector<std::byte>(65536)), 0x4F35B843BD3C2B4Aull);

    const auto chunk = counting(100, 7);
    EXPECT_EQ(chunk_fingerprint(chunk, {{0, 40}, {50, 100}}), 0xE1B715D107775C21ull);
    // Without ranges the result is the starting value, which equals the hash of no bytes.
    EXPECT_EQ(chunk_fingerprint(chunk, {}), 0x04FE5FC0E8CE0AF9ull);
    EXPECT_EQ(range_layout_hash({}), 0xCBF29CE484222325ull);
    EXPECT_EQ(range_layout_hash({{0, 40}, {50, 100}}), 0x78B85A910DE84FE1ull);
}

TEST(Fingerprint, RangesInChunkAreClippedAndMadeRelative) {
    const std::vector<ByteRange> ranges = {{0, 10}, {20, 35}, {50, 60}};
    // The chunk is [5, 30): 20-35 is cut to 20-30 and becomes 15-25 after subtracting 5.
    EXPECT_EQ(ranges_in_chunk(ranges, 5, 25), (std::vector<ByteRange>{{0, 5}, {15, 25}}));
    // [35, 50) touches the end of one range and the start of the next, but shares no byte with
    // either.
    EXPECT_EQ(ranges_in_chunk(ranges, 35, 15), std::vector<ByteRange>{});
    EXPECT_EQ(ranges_in_chunk(ranges, 30, 100), (std::vector<ByteRange>{{0, 5}, {20, 30}}));
}

}  // namespace
}  // namespace kd
