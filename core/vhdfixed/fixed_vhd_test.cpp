/*
 * Tests the size rule, the creation and the opening of fixed VHDs against real files. The sizes
 * are checked both by known pairs and by recomputing the geometry over a wide range. One image is
 * then written, finished and read back, and footers changed in one field at a time must each be
 * refused with an exact message.
 */
#include "core/vhdfixed/fixed_vhd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/image/endian.h"
#include "core/vhdfixed/vhd_footer.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

using test::bytes_of;
using test::read_native_range;
using test::write_native_file;

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t gib = 1024 * mib;

class FixedVhdTest : public test::ImageFileTest {};

// The padded size is a whole MiB (Azure) that the footer's geometry covers exactly (readers
// that size a disk by its geometry then see all of it), the first such size at or above the
// source; above what a geometry can describe, the whole MiB alone.
TEST_F(FixedVhdTest, ThePaddedSizeIsTheFirstWholeMebibyteItsGeometryCovers) {
    const auto covered = [](std::uint64_t bytes) {
        const ChsGeometry g = vhd_geometry(bytes);
        return std::uint64_t{g.cylinders} * g.heads * g.sectors_per_track * 512;
    };
    struct Case {
        std::uint64_t source, padded;
    };
    // 10 GiB is 10240 MiB and grows to 10269. 200 GiB is beyond what a geometry can describe and
    // is already a whole MiB, so it stays as it is.
    for (const Case c : {Case{10 * mib + 512, 17 * mib}, Case{2 * gib, 2079 * mib},
                         Case{10 * gib, 10269 * mib}, Case{40 * gib, 41055 * mib},
                         Case{200 * gib, 200 * gib}}) {
        EXPECT_EQ(fixed_vhd_padded_size(c.source), c.padded) << c.source;
    }
    // Roughly tripling the size reaches 140 GiB in few steps, and the added 4097 keeps the sizes
    // off neat boundaries.
    for (std::uint64_t source = mib - 512; source < 140 * gib; source = source * 3 + 4097) {
        const std::uint64_t padded = fixed_vhd_padded_size(source);
        EXPECT_EQ(padded % mib, 0u) << source;
        EXPECT_GE(padded, source);
        if (padded > vhd_largest_geometry_bytes) continue;
        EXPECT_EQ(covered(padded), padded) << source;
        // Starts at the source rounded up to a whole MiB and shows that no smaller candidate would
        // have done, so the result is the first and not just a valid one.
        for (std::uint64_t smaller = (source + mib - 1) / mib * mib; smaller < padded;
             smaller += mib)
            EXPECT_NE(covered(smaller), smaller) << source << " " << smaller;
    }

    auto created = create_fixed_vhd(file("a.vhd"), 10 * gib, 512);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->padding, 29 * mib);
    EXPECT_EQ(created->sink->size(), 10269 * mib);
    EXPECT_EQ(std::filesystem::file_size(file("a.vhd")), 10269 * mib + 512);
}

TEST_F(FixedVhdTest, PadsAndRewritesTheFooterAtFinish) {
    const auto path = file("a.vhdx");  // a fixed VHD may be written at any path
    const std::uint64_t source = 10 * mib + 512;
    auto created = create_fixed_vhd(path, source, 4096);
    ASSERT_TRUE(created);
    // 17 MiB less the source of 10 MiB + 512 bytes leaves 7 MiB - 512.
    EXPECT_EQ(created->padding, 7 * mib - 512);
    EXPECT_EQ(created->virtual_size, 17 * mib);
    EXPECT_EQ(created->sink->sector_size(), 4096u);
    EXPECT_EQ(std::filesystem::file_size(path), 17 * mib + 512);

    const auto first = read_native_range(path, 17 * mib, 512);
    ASSERT_EQ(first.size(), 512u);
    EXPECT_EQ(std::memcmp(first.data(), "conectix", 8), 0);
    EXPECT_EQ(load_be<std::uint64_t>(first.data() + 48), 17 * mib);

    // Fills the last three bytes of the disk. The same three bytes written one further on would
    // run into the footer, so that write must be refused.
    ASSERT_TRUE(created->sink->write_at(17 * mib - 3, bytes_of("end")));
    EXPECT_EQ(created->sink->write_at(17 * mib - 2, bytes_of("end")).error().code, 0x80070026u);
    ASSERT_TRUE(created->sink->finish());
    const auto second = read_native_range(path, 17 * mib, 512);
    // Bytes 68 to 83 of the footer hold the unique id. A difference shows that finish wrote a new
    // footer and did not keep the first.
    EXPECT_NE(std::vector(first.begin() + 68, first.begin() + 84),
              std::vector(second.begin() + 68, second.begin() + 84));  // a new unique id
    EXPECT_EQ(read_native_range(path, 17 * mib - 3, 3), bytes_of("end"));
    EXPECT_EQ(std::filesystem::file_size(path), 17 * mib + 512);

    auto source_reader = open_fixed_vhd(path);
    ASSERT_TRUE(source_reader) << source_reader.error().message;
    EXPECT_EQ((*source_reader)->size(), 17 * mib);
    auto ranges = (*source_reader)->allocated_ranges();
    ASSERT_TRUE(ranges && ranges->has_value());
    ASSERT_EQ((*ranges)->size(), 1u);  // the footer is not part of the disk
    EXPECT_EQ((*ranges)->front().end, 17 * mib);
}

// Builds a file of `data` bytes followed by a fixed-VHD footer, then edits the footer.
struct FooterCase {
    const char* name;
    std::uint64_t offset;  // within the footer
    std::vector<std::byte> bytes;
    const char* message;  // {} is the path
};

std::vector<std::byte> be32(std::uint32_t v) {
    std::vector<std::byte> b(4);
    store_be(b.data(), v);
    return b;
}
std::vector<std::byte> be64(std::uint64_t v) {
    std::vector<std::byte> b(8);
    store_be(b.data(), v);
    return b;
}

// Each case changes one field of a valid footer behind 1 MiB of data. All but the last get a
// matching checksum again, because open_fixed_vhd tests the checksum before the type and size and
// would otherwise stop there. The too-large size equals the length of the whole file, which shows
// that the footer does not count as data.
TEST_F(FixedVhdTest, RefusesFootersItCannotRead) {
    const FooterCase cases[] = {
        {"cookie", 0, bytes_of("conectiX"), "{} does not end with a VHD footer."},
        {"dynamic", 60, be32(3),
         "{} is a VHD of type 3, not a fixed disk. Types 3 and 4 are dynamic and differencing, "
         "and are read through the Windows provider instead."},
        {"zero size", 48, be64(0),
         "footer field current size is 0, which is larger than the data the file actually holds."},
        {"too large", 48, be64(mib + 512),
         "footer field current size is 1049088, which is larger than the data the file actually "
         "holds."},
        {"partial sector", 48, be64(mib - 100),
         "footer field current size is 1048476, which is not a whole number of 512-byte "
         "sectors."},
        // Every case above gets a checksum that matches its change; this one keeps the old one.
        {"checksum", 100, bytes_of("x"),
         "footer field checksum is 4294963599, which is not the 4294963479 the footer's bytes "
         "give, so the footer is damaged."},
    };
    for (const auto& c : cases) {
        const auto path = file(std::string(c.name) + ".vhd");
        // A fixed time stamp and a zero id make the footer the same on every run, so the checksum
        // message can contain literal numbers. Its two values differ by 120, the code of the
        // letter x put over a zero byte, because the checksum is the complement of the byte sum.
        VhdFooter footer = fixed_vhd_footer(mib, 0, GuidBytes{});
        std::memcpy(footer.data() + c.offset, c.bytes.data(), c.bytes.size());
        if (std::string_view(c.name) != "checksum") {
            // The field is cleared first so that the old checksum does not enter the new sum.
            store_be<std::uint32_t>(footer.data() + vhd_checksum_offset, 0);
            store_be<std::uint32_t>(footer.data() + vhd_checksum_offset, vhd_checksum(footer));
        }
        write_native_file(path, mib, std::vector<std::byte>(footer.begin(), footer.end()));
        auto opened = open_fixed_vhd(path);
        ASSERT_FALSE(opened) << c.name;
        // The expected text is chosen at run time, so fmt needs runtime() to accept it as a format
        // string.
        EXPECT_EQ(opened.error().message, fmt::format(fmt::runtime(c.message), path)) << c.name;
    }
    const auto tiny = file("tiny.vhd");
    // The cookie alone, 8 bytes, is shorter than a footer, so the file must be refused by its
    // length before anything is read.
    write_native_file(tiny, 0, bytes_of("conectix"));
    EXPECT_EQ(open_fixed_vhd(tiny).error().message, tiny + " does not end with a VHD footer.");
}

}  // namespace
}  // namespace kd
