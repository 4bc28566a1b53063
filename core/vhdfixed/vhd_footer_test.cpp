#include "core/vhdfixed/vhd_footer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/image/endian.h"

namespace kd {
namespace {

TEST(VhdGeometry, FollowsTheFormatsCalculation) {
    struct Case {
        std::uint64_t bytes;
        ChsGeometry chs;
    };
    const std::uint64_t gib = 1ull << 30;
    const Case cases[] = {
        {1 * gib, {2080, 16, 63}},           // 17, then 31, then 63 sectors per track
        {127 * gib, {65278, 16, 255}},       // at least 65535 x 16 x 63 sectors
        {10 * 1024 * 1024, {301, 4, 17}},    // small disks keep 17 sectors per track
        {2 * 1024 * gib, {65535, 16, 255}},  // capped at 65535 x 16 x 255 sectors
        {33'822'351'360ull - 1024 * 1024, {65532, 16, 63}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vhd_geometry(c.bytes), c.chs) << c.bytes;
}

TEST(FixedVhdFooter, CarriesTheFieldsAndAChecksumThatAnyFlipBreaks) {
    GuidBytes id{};
    for (int i = 0; i < 16; ++i)
        id[i] = static_cast<std::byte>(i + 1);
    const std::uint64_t size = 1ull << 30;
    const VhdFooter f = fixed_vhd_footer(size, 0x12345678, id);
    EXPECT_EQ(std::memcmp(f.data(), "conectix", 8), 0);
    EXPECT_EQ(load_be<std::uint32_t>(f.data() + 8), 2u);
    EXPECT_EQ(load_be<std::uint32_t>(f.data() + 12), 0x00010000u);
    EXPECT_EQ(load_be<std::uint64_t>(f.data() + 16), ~std::uint64_t{0});
    EXPECT_EQ(load_be<std::uint32_t>(f.data() + 24), 0x12345678u);
    EXPECT_EQ(std::memcmp(f.data() + 28, "kvd ", 4), 0);
    EXPECT_EQ(std::memcmp(f.data() + 36, "Wi2k", 4), 0);
    EXPECT_EQ(load_be<std::uint64_t>(f.data() + 40), size);
    EXPECT_EQ(load_be<std::uint64_t>(f.data() + 48), size);
    EXPECT_EQ(load_be<std::uint16_t>(f.data() + 56), 2080u);
    EXPECT_EQ(std::to_integer<int>(f[58]), 16);
    EXPECT_EQ(std::to_integer<int>(f[59]), 63);
    EXPECT_EQ(load_be<std::uint32_t>(f.data() + 60), 2u);
    EXPECT_EQ(std::memcmp(f.data() + 68, id.data(), 16), 0);
    for (std::size_t i = 84; i < 512; ++i)
        ASSERT_EQ(f[i], std::byte{0}) << i;

    // The stored checksum is the one's complement of the byte sum with the field zero.
    VhdFooter zeroed = f;
    std::memset(zeroed.data() + 64, 0, 4);
    EXPECT_EQ(load_be<std::uint32_t>(f.data() + 64), vhd_checksum(zeroed));
    for (std::size_t i : {0u, 27u, 63u, 68u, 300u, 511u}) {
        VhdFooter flipped = zeroed;
        flipped[i] ^= std::byte{0x01};
        EXPECT_NE(load_be<std::uint32_t>(f.data() + 64), vhd_checksum(flipped)) << i;
    }
}

}  // namespace
}  // namespace kd
