#include "platform/emulated/vdisk/vhd_structures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/virtual_disk.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd::emulated::vdisk::vhd {
namespace {

TEST(VhdStructures, AFooterLiesAtItsFixedOffsetsWithItsChecksum) {
    Footer f;
    f.data_offset = 512;
    f.timestamp = 0x2A2B2C2D;
    f.original_size = f.current_size = 9ull << 20;
    f.geometry = geometry_for(f.current_size);
    f.unique_id = guid_from_text("01020304-0506-0708-090A-0B0C0D0E0F10");
    const auto b = encode_footer(f);
    ASSERT_EQ(b.size(), footer_size);
    EXPECT_TRUE(starts_with_text(b, "conectix"));
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 8), 2u);
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 12), 0x00010000u);
    EXPECT_EQ(load_be<std::uint64_t>(b.data() + 16), 512u);
    EXPECT_TRUE(starts_with_text(std::span(b).subspan(28), "win "));
    EXPECT_TRUE(starts_with_text(std::span(b).subspan(36), "Wi2k"));
    EXPECT_EQ(load_be<std::uint64_t>(b.data() + 48), 9ull << 20);
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 60), disk_type_dynamic);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (i < 64 || i >= 68) sum += std::to_integer<std::uint32_t>(b[i]);
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 64), ~sum);
    auto decoded = decode_footer(b);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->unique_id, f.unique_id);
    EXPECT_EQ(decoded->geometry, f.geometry);
}

TEST(VhdStructures, DamagedFootersAreRefusedWithTheProvidersErrors) {
    Footer f;
    f.data_offset = 512;
    f.original_size = f.current_size = 1 << 20;
    const auto good = encode_footer(f);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        bool fix_checksum;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"cookie", 0, 'k', false, sys::ERROR_VHD_DRIVE_FOOTER_MISSING},
        {"a byte under the checksum", 100, 1, false, sys::ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
        {"disk type 5", 63, 5, true, sys::ERROR_VHD_DRIVE_FOOTER_CORRUPT},
        {"format version 2", 13, 2, true, sys::ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
        {"a size that is not whole sectors", 55, 1, true, sys::ERROR_VHD_DRIVE_FOOTER_CORRUPT},
    };
    for (const Case& c : cases) {
        auto b = good;
        if (c.at == 13) b[12] = std::byte{0};
        b[c.at] = static_cast<std::byte>(c.value);
        if (c.fix_checksum) store_be(b.data() + 64, checksum(b, 64));
        auto decoded = decode_footer(b);
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error().code, c.error) << c.what;
    }
}

TEST(VhdStructures, TheDynamicHeaderKeepsTheParentAndItsLocators) {
    DynamicHeader h;
    h.table_offset = 1536;
    h.max_table_entries = 5;
    h.parent_unique_id = random_guid();
    h.parent_timestamp = 77;
    h.parent_name = u"base.vhd";
    h.locators[0] = {platform_w2ku, 512, 40, 4096};
    const auto b = encode_dynamic_header(h);
    EXPECT_TRUE(starts_with_text(b, "cxsparse"));
    EXPECT_EQ(load_be<std::uint64_t>(b.data() + 8), ~0ull);
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 32), 2u << 20);
    EXPECT_EQ(load_be<std::uint16_t>(b.data() + 64), u'b');
    EXPECT_EQ(load_be<std::uint32_t>(b.data() + 576), platform_w2ku);
    auto decoded = decode_dynamic_header(b);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->parent_unique_id, h.parent_unique_id);
    EXPECT_EQ(decoded->parent_name, h.parent_name);
    EXPECT_EQ(decoded->locators[0].data_offset, 4096u);

    auto broken = b;
    broken[700] = std::byte{9};
    EXPECT_EQ(decode_dynamic_header(broken).error().code,
              sys::ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH);
    DynamicHeader odd = h;
    odd.block_size = 3 << 20;
    EXPECT_EQ(decode_dynamic_header(encode_dynamic_header(odd)).error().code,
              sys::ERROR_VHD_INVALID_BLOCK_SIZE);
}

// qemu-img sizes a VHD of another creator by the footer's geometry, so a fixed VHD it makes
// without force_size carries the geometry it computed for the size; ours must agree.
TEST(VhdStructures, TheGeometryAgreesWithQemu) {
    test::TempFolder folder;
    for (const char* size : {"10M", "100M", "1000M", "3G", "40G", "130G"}) {
        const auto image = (folder / "g.vhd").string();
        std::filesystem::remove(image);
        auto made = test::run_tool(
            {"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", image, size});
        ASSERT_EQ(made.status, 0) << made.output;
        std::ifstream in(image, std::ios::binary);
        std::vector<char> raw(footer_size);
        in.read(raw.data(), footer_size);  // the footer's copy at the start
        std::vector<std::byte> b(footer_size);
        std::memcpy(b.data(), raw.data(), footer_size);
        auto footer = decode_footer(b);
        ASSERT_TRUE(footer.has_value()) << size;
        EXPECT_EQ(geometry_for(footer->current_size), footer->geometry) << size;
    }
    EXPECT_EQ(geometry_for(max_virtual_size), (Geometry{65535, 16, 255}));
}

}  // namespace
}  // namespace kd::emulated::vdisk::vhd
