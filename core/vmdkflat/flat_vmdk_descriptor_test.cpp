#include "core/vmdkflat/flat_vmdk_descriptor.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(FlatVmdkDataFileName, DropsTheLastExtension) {
    EXPECT_EQ(flat_vmdk_data_file_name("D:\\vm\\web01.vmdk"), "web01-flat.vmdk");
    EXPECT_EQ(flat_vmdk_data_file_name("/vm/web01.disk.vmdk"), "web01.disk-flat.vmdk");
    EXPECT_EQ(flat_vmdk_data_file_name("web01"), "web01-flat.vmdk");
    EXPECT_EQ(flat_vmdk_data_file_name("D:\\vm\\.vmdk"), ".vmdk-flat.vmdk");
    EXPECT_EQ(flat_vmdk_data_file_name("D:\\vm\\"), "disk-flat.vmdk");
}

TEST(FlatVmdkDescriptor, FortyGibibytes) {
    EXPECT_EQ(flat_vmdk_descriptor(40ull << 30, "web01-flat.vmdk"),
              "# Disk DescriptorFile\n"
              "version=1\n"
              "encoding=\"UTF-8\"\n"
              "CID=fffffffe\n"
              "parentCID=ffffffff\n"
              "isNativeSnapshot=\"no\"\n"
              "createType=\"monolithicFlat\"\n"
              "\n"
              "# Extent description\n"
              "RW 83886080 FLAT \"web01-flat.vmdk\" 0\n"
              "\n"
              "# The Disk Data Base\n"
              "#DDB\n"
              "\n"
              "ddb.adapterType = \"lsilogic\"\n"
              "ddb.geometry.cylinders = \"5221\"\n"
              "ddb.geometry.heads = \"255\"\n"
              "ddb.geometry.sectors = \"63\"\n"
              "ddb.virtualHWVersion = \"14\"\n");
    // A part sector counts as a sector; a tiny disk still has one cylinder.
    EXPECT_NE(flat_vmdk_descriptor(513, "x").find("RW 2 FLAT \"x\" 0\n"), std::string::npos);
    EXPECT_NE(flat_vmdk_descriptor(513, "x").find("cylinders = \"1\""), std::string::npos);
}

TEST(DescriptorValue, OnlyTheFirstMatchingLineAndOnlyQuotedValuesCount) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"createType=\"vmfs\"\n", "vmfs"},
        {"  createType   =  \"monolithicFlat\"  \r\n", "monolithicFlat"},
        {"createTypeX=\"a\"\ncreateType=\"b\"\n", "b"},
        {"createType=vmfs\ncreateType=\"b\"\n", std::nullopt},  // the first line decides
        {"createType=\"\"\n", std::nullopt},
        {"createType=\"a\n", std::nullopt},
        {"# createType=\"a\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(descriptor_value(c.text, "createType"), c.value) << c.text;
}

TEST(DescriptorExtents, ParsesAccessSizeTypeNameAndOffset) {
    const auto extents = descriptor_extents(
        "RW 100 FLAT \"a b.vmdk\" 0\n"
        "  RDONLY +200 VMFS \"c.vmdk\"\r\n"
        "RW 5 ZERO\n"
        "RW x FLAT \"d.vmdk\"\n"
        "RWX 1 FLAT \"e.vmdk\"\n"
        "RW 7 FLAT \"f.vmdk\" 9\n");
    ASSERT_EQ(extents.size(), 3u);
    EXPECT_EQ(extents[0].sectors, 100u);
    EXPECT_EQ(extents[0].file_name, "a b.vmdk");
    EXPECT_EQ(extents[1].sectors, 200u);
    EXPECT_EQ(extents[1].type, "VMFS");
    EXPECT_EQ(extents[1].offset, 0u);
    EXPECT_EQ(extents[2].offset, 9u);
}

TEST(PlainFileName, RefusesAnythingThatLeavesTheFolder) {
    EXPECT_TRUE(is_plain_file_name("web01-flat.vmdk"));
    EXPECT_TRUE(is_plain_file_name("d\xC3\xA9j\xC3\xA0.vmdk"));
    const std::vector<std::string> bad_names = {
        "",         ".",     "..",    "../x.vmdk", "sub\\x.vmdk",
        "C:x.vmdk", "a\x01", "a\x7F", "a\xC2\x85", std::string(256, 'a')};
    for (const std::string& bad : bad_names)
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    EXPECT_TRUE(is_plain_file_name(std::string(255, 'a')));
}

}  // namespace
}  // namespace kd
