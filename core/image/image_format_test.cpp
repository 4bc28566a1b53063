#include "core/image/image_format.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(TargetExtension, LastDotOfFinalComponentLowerCased) {
    struct Case {
        const char* path;
        std::optional<std::string> extension;
    };
    const Case cases[] = {
        {"D:\\images\\web01.VHDX", "vhdx"},  {"/srv/a.b/disk.Raw", "raw"},
        {"disk.tar.QCOW2", "qcow2"},         {"D:\\images.d\\noextension", std::nullopt},
        {"D:\\images\\.vmdk", std::nullopt}, {"..", std::nullopt},
        {"D:\\x\\..", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_extension(c.path), c.extension) << c.path;
}

TEST(ChooseOwnImageFormat, ByExtensionOrFormatOption) {
    struct Case {
        const char* path;
        std::optional<std::string_view> option;
        std::optional<ImageFormat> format;
    };
    const Case cases[] = {
        {"a.hdd", {}, ImageFormat::Parallels},
        {"a.vdi", {}, ImageFormat::Vdi},
        {"a.QCOW2", {}, ImageFormat::Qcow2},
        {"a.vmdk", {}, ImageFormat::Vmdk},
        {"a.IMG", {}, ImageFormat::Raw},
        {"a.Raw", {}, ImageFormat::Raw},
        // The virtual disk service takes these and refuses what it cannot write.
        {"a.vhdx", {}, std::nullopt},
        {"a.vhd", {}, std::nullopt},
        {"a.iso", {}, std::nullopt},
        {".vmdk", {}, std::nullopt},
        {"a.vhdx", "vhd-fixed", ImageFormat::VhdFixed},
        {"a.vmdk", "vmdk-flat", ImageFormat::VmdkFlat},
        {"noextension", "vmdk-flat", ImageFormat::VmdkFlat},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_own_image_format(c.path, c.option), c.format) << c.path;
}

TEST(MergeGap, DependsOnlyOnTheExtension) {
    EXPECT_EQ(merge_gap(std::nullopt), 0x100000u);  // a physical disk
    EXPECT_EQ(merge_gap("disk"), 0x100000u);
    EXPECT_EQ(merge_gap("a.VDI"), 0x100000u);
    EXPECT_EQ(merge_gap("a.hdd"), 0x100000u);
    EXPECT_EQ(merge_gap("a.vmdk"), 0x10000u);
    EXPECT_EQ(merge_gap("a.qcow2"), 0x10000u);
    EXPECT_EQ(merge_gap("a.vhdx"), 0x4000u);  // also a fixed VHD written at a .vhdx path
    EXPECT_EQ(merge_gap("a.img"), 0x4000u);
}

TEST(ImageFormatFacts, EveryMemberHasItsRowInOrder) {
    for (std::size_t i = 0; i < image_formats.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(image_formats[i].format), i);
    EXPECT_EQ(display_name(ImageFormat::Parallels), "Parallels HDD");
    EXPECT_FALSE(facts(ImageFormat::Vhdx).own_writer);
}

}  // namespace
}  // namespace kd
