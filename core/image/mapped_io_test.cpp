#include "core/image/mapped_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/image_fixture.h"

namespace kd {
namespace {

using test::read_native_file;
using test::write_native_file;

class MappedIoTest : public test::ImageFileTest {};

// Units of 8 bytes placed where a test says; the file holds 0xEE garbage where no unit was
// written yet.
TEST_F(MappedIoTest, ANewUnitReadsAsZerosWhereTheWriteDoesNotCoverIt) {
    auto image = ImageFile::create_always(file("image.bin"));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->write_at(0, std::vector<std::byte>(16, std::byte{0xEE})));
    std::uint64_t length = 16;
    std::map<std::uint64_t, std::uint64_t> places;
    // Virtual unit 3 goes inside the file (at 8), unit 0 and 1 beyond it (at 16 and 24).
    std::vector<std::uint64_t> next_places = {8, 16, 24};
    const auto lookup = [&](std::uint64_t u) -> std::optional<std::uint64_t> {
        auto it = places.find(u);
        if (it == places.end()) return std::nullopt;
        return it->second;
    };
    const auto allocate = [&](std::uint64_t u) -> Result<std::uint64_t> {
        places[u] = next_places.front();
        next_places.erase(next_places.begin());
        return places[u];
    };
    const std::vector<std::byte> two = {std::byte{1}, std::byte{2}};
    ASSERT_TRUE(write_mapped(*image, length, 8, 3 * 8 + 3, two, lookup, allocate));
    ASSERT_TRUE(write_mapped(*image, length, 8, 5, std::vector<std::byte>(5, std::byte{3}), lookup,
                             allocate));
    EXPECT_EQ(length, 32u);

    std::vector<std::byte> expected(32);
    std::fill(expected.begin(), expected.begin() + 8, std::byte{0xEE});
    expected[8 + 3] = std::byte{1};
    expected[8 + 4] = std::byte{2};
    std::fill(expected.begin() + 16 + 5, expected.begin() + 16 + 8, std::byte{3});
    std::fill(expected.begin() + 24, expected.begin() + 24 + 2, std::byte{3});
    EXPECT_EQ(read_native_file(file("image.bin")), expected);

    std::vector<std::byte> back(4 * 8, std::byte{0x55});
    ASSERT_TRUE(read_mapped(
        *image, 8, 0, back,
        [&](std::uint64_t u) -> Result<std::optional<std::uint64_t>> { return lookup(u); }));
    std::vector<std::byte> virtual_disk(32);
    std::copy(expected.begin() + 16, expected.begin() + 32, virtual_disk.begin());  // units 0, 1
    std::copy(expected.begin() + 8, expected.begin() + 16, virtual_disk.begin() + 24);  // unit 3
    EXPECT_EQ(back, virtual_disk);
}

}  // namespace
}  // namespace kd
