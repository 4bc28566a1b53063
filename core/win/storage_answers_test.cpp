#include "core/win/storage_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/win/descriptor_text.h"

namespace kd {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> b;
    for (char c : s)
        b.push_back(static_cast<std::byte>(c));
    return b;
}

void put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::byte>(v >> (8 * i));
}

// A STORAGE_DEVICE_DESCRIPTOR laid out with literal offsets: strings follow the 40-byte header,
// each zero-terminated; a missing string has offset 0.
std::vector<std::byte> descriptor(std::optional<std::string> vendor,
                                  std::optional<std::string> product,
                                  std::optional<std::string> serial, std::uint32_t bus,
                                  std::uint8_t removable = 0) {
    std::vector<std::byte> b(40);
    auto add = [&](const std::optional<std::string>& s, std::size_t field) {
        if (!s) return;
        put32(b, field, static_cast<std::uint32_t>(b.size()));
        auto text = bytes_of(*s);
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(std::byte{0});
    };
    add(vendor, 12);
    add(product, 16);
    add(serial, 24);
    put32(b, 0, 40);
    put32(b, 4, static_cast<std::uint32_t>(b.size()));
    b[10] = std::byte{removable};
    put32(b, 28, bus);
    return b;
}

TEST(DeviceDescriptor, ModelAndSerialFromTheStrings) {
    struct Case {
        const char* what;
        std::optional<std::string> vendor, product, serial;
        std::optional<std::string> model, trimmed_serial;
    };
    const Case cases[] = {
        {"both", "ATA     ", "  Corsa HD 160  ", "WX41A8C91234", "ATA Corsa HD 160",
         "WX41A8C91234"},
        {"blank vendor", "        ", "Flash Disk", "   ", "Flash Disk", std::nullopt},
        {"no vendor", std::nullopt, "Nimbus NV2", "0025_3852.", "Nimbus NV2", "0025_3852."},
        {"no product", "KORVA", std::nullopt, std::nullopt, "KORVA", std::nullopt},
        {"empty strings", "", "", "", std::nullopt, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"unicode blanks", "\xC2\xA0Vend\xE3\x80\x80", "\tProd\r\n", "\xE2\x80\x83S1\xE2\x80\xA9",
         "Vend Prod", "S1"},
        {"invalid UTF-8", "Ve\xFFnd", "P\xE2\x82", "\xC0\xAF", "Ve\xEF\xBF\xBDnd P\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const DeviceFacts f = read_device_descriptor(descriptor(c.vendor, c.product, c.serial, 11));
        EXPECT_EQ(f.model, c.model) << c.what;
        EXPECT_EQ(f.serial, c.trimmed_serial) << c.what;
    }
}

TEST(DeviceDescriptor, OffsetsAndLengths) {
    auto d = descriptor("Vendor", "Product", "SERIAL", 7, 1);
    const DeviceFacts whole = read_device_descriptor(d);
    EXPECT_TRUE(whole.removable);
    EXPECT_EQ(bus_name(whole.bus), "USB");

    // The answer stops inside the serial: the text runs to the end of the returned bytes.
    auto cut = d;
    cut.resize(cut.size() - 4);
    EXPECT_EQ(read_device_descriptor(cut).serial, "SER");
    // An offset at or past the end of the answer reads as absent.
    auto outside = d;
    put32(outside, 24, static_cast<std::uint32_t>(outside.size()));
    put32(outside, 12, 0xFFFFFFF0);
    EXPECT_EQ(read_device_descriptor(outside).serial, std::nullopt);
    EXPECT_EQ(read_device_descriptor(outside).model, "Product");
    // Only bit 0 of RemovableMedia counts.
    auto flag = d;
    flag[10] = std::byte{0xFE};
    EXPECT_FALSE(read_device_descriptor(flag).removable);

    // Shorter than the header: the facts of a device that said nothing.
    auto short_answer = d;
    short_answer.resize(39);
    EXPECT_EQ(read_device_descriptor(short_answer), DeviceFacts{});
    EXPECT_EQ(bus_name(DeviceFacts{}.bus), "Unknown (0x0)");
}

TEST(BusType, NamesOfEveryValue) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Unknown (0x0)"},
        {1, "SCSI"},
        {2, "ATAPI"},
        {3, "ATA"},
        {4, "IEEE 1394"},
        {5, "SSA"},
        {6, "Fibre Channel"},
        {7, "USB"},
        {8, "RAID"},
        {9, "iSCSI"},
        {10, "SAS"},
        {11, "SATA"},
        {12, "SD"},
        {13, "MMC"},
        {14, "Virtual"},
        {15, "File-backed virtual"},
        {16, "Storage Spaces"},
        {17, "NVMe"},
        {18, "SCM"},
        {19, "UFS"},
        {20, "Unknown (0x14)"},
        {0x7F, "Unknown (0x7F)"},
        {0xFFFFFFFF, "Unknown (0xFFFFFFFF)"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(bus_name(BusType::from_windows(value)), name) << value;
    }
    EXPECT_EQ(BusType::from_windows(15).kind, BusKind::FileBackedVirtual);
    EXPECT_EQ(BusType::from_windows(0x7F).kind, BusKind::Other);
}

TEST(AlignmentDescriptor, SectorSizes) {
    struct Case {
        std::uint32_t logical, physical;
        std::size_t length;
        SectorSizes expected;
    };
    const Case cases[] = {
        {4096, 4096, 28, {4096, 4096}}, {512, 4096, 28, {512, 4096}}, {4096, 0, 28, {4096, 4096}},
        {0, 0, 28, {512, 512}},         {0, 4096, 28, {512, 4096}},   {4096, 4096, 27, {512, 512}},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> b(28);
        put32(b, 0, 28);
        put32(b, 4, 28);
        put32(b, 16, c.logical);
        put32(b, 20, c.physical);
        b.resize(c.length);
        EXPECT_EQ(read_alignment_descriptor(b), c.expected) << c.logical << "/" << c.physical;
    }
}

TEST(GeometryAnswer, DiskSize) {
    std::vector<std::byte> b(40);
    put32(b, 24, 0x10000000);
    put32(b, 28, 0x1);
    EXPECT_EQ(read_geometry_size(b), 0x110000000u);
    put32(b, 28, 0x80000000);  // negative
    EXPECT_EQ(read_geometry_size(b), 0u);
    b.resize(39);
    EXPECT_EQ(read_geometry_size(b), 0u);
}

TEST(ValidUtf8, ReplacesEachBadSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: 3 bad bytes
        {"\xF0\x9F\x92", "\xEF\xBF\xBD"},                          // cut short: one replacement
        {"\xF5x", "\xEF\xBF\xBDx"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(valid_utf8(bytes_of(in)), out);
}

}  // namespace
}  // namespace kd
