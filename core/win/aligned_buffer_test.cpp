/*
 * Checks the rounding and alignment of the buffer, the upper limit of its length, the transfer of
 * storage by moves, and the end of the process on a length past the limit. The limit itself is
 * tested through aligned_length, which computes without allocating.
 */
#include "core/win/aligned_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/diag/fault.h"

namespace kd {
namespace {

TEST(AlignedBuffer, RoundsUpToWholePagesAlignedAndZeroed) {
    // The last case is one byte past 256 pages: 257 * 4096 = 1052672.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {1048577, 1052672}};
    for (auto [asked, expected] : cases) {
        AlignedBuffer buffer(asked);
        EXPECT_EQ(buffer.size(), expected) << asked;
        EXPECT_EQ(buffer.bytes().size(), expected) << asked;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u) << asked;
        EXPECT_TRUE(std::ranges::all_of(buffer.bytes(), [](std::byte b) {
            return b == std::byte{0};
        })) << asked;
    }
}

TEST(AlignedBuffer, LaysOutLengthsUpToTheLastMultipleBelowTwoToThe63) {
    EXPECT_EQ(aligned_length(AlignedBuffer::largest), AlignedBuffer::largest);
    // The smallest length that rounds up to the limit, since adding 4095 lands on it exactly.
    EXPECT_EQ(aligned_length(AlignedBuffer::largest - 4095), AlignedBuffer::largest);
    EXPECT_EQ(AlignedBuffer::largest % 4096, 0u);
    EXPECT_LT(AlignedBuffer::largest, std::size_t{1} << 63);
    // One more page would reach 2^63, so no larger multiple lies below it.
    EXPECT_GT(AlignedBuffer::largest + 4096, (std::size_t{1} << 63) - 1);
}

TEST(AlignedBuffer, MovesItsStorage) {
    AlignedBuffer a(10);
    a.data()[3] = std::byte{7};
    std::byte* storage = a.data();
    AlignedBuffer b(std::move(a));
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.size(), 4096u);
    EXPECT_EQ(a.size(), 0u);
    // c owns a page of its own first, so the assignment has to release that before it takes b's
    // storage; the equal address shows that nothing was copied.
    AlignedBuffer c(1);
    c = std::move(b);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.data()[3], std::byte{7});
}

TEST(AlignedBufferDeathTest, AnImpossibleLengthEndsTheProcess) {
    auto make = [] {
        // EXPECT_DEATH matches its pattern against the child's stderr, so the handler writes the
        // fault text there. It is set within the dying statement, which leaves the parent
        // process's handler alone.
        set_fault_handler([](const std::string& d) { std::fputs(d.c_str(), stderr); });
        AlignedBuffer buffer(AlignedBuffer::largest + 1);
    };
    EXPECT_DEATH(make(), "a 4096-aligned layout of a sane size is always valid");
}

}  // namespace
}  // namespace kd
