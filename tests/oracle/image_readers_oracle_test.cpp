// The image readers against images that qemu-img writes in forms the readers must not take at
// face value: compressed clusters, deltas against a parent, and one extent of a split disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/image/image_detection.h"
#include "core/vmdk/vmdk_sparse.h"
#include "tests/support/image_fixture.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

class ImageReadersOracleTest : public test::ImageFileTest {
  protected:
    void qemu(std::vector<std::string> args) {
        args.insert(args.begin(), "qemu-img");
        const auto run = test::run_tool(args);
        ASSERT_EQ(run.status, 0) << run.output;
    }
    // A 4 MiB disk of text (which compresses well), with a hole in its second MiB.
    std::string text_disk() {
        const auto path = file("source.raw");
        constexpr std::string_view line = "a line that compresses very well indeed. ";
        std::vector<std::byte> disk(4 * mib);
        for (std::uint64_t i = 0; i < disk.size(); ++i) {
            if (i < mib || i >= 2 * mib) disk[i] = static_cast<std::byte>(line[i % line.size()]);
        }
        test::write_native_file(path, 0, disk);
        return path;
    }
};

// qemu-img's compressed clusters are refused when the image is opened: a copy never starts and
// never skips them as if they were empty.
TEST_F(ImageReadersOracleTest, ACompressedQcow2IsRefusedWhenOpened) {
    qemu({"convert", "-c", "-f", "raw", "-O", "qcow2", text_disk(), file("c.qcow2")});
    auto image = open_image(file("c.qcow2"));
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message.find("holds compressed clusters"), std::string::npos);
}

TEST_F(ImageReadersOracleTest, ADeltaSparseVmdkIsRefused) {
    qemu({"convert", "-f", "raw", "-O", "vmdk", text_disk(), file("base.vmdk")});
    qemu({"create", "-f", "vmdk", "-F", "vmdk", "-b", file("base.vmdk"), file("child.vmdk")});
    auto child = open_image(file("child.vmdk"));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message,
              fmt::format("this VMDK is a delta against {}, so it is not self-contained. Merge "
                          "the chain in VMware first.",
                          file("base.vmdk")));
    auto base = open_image(file("base.vmdk"));
    EXPECT_TRUE(base) << base.error().message;
}

TEST_F(ImageReadersOracleTest, AnExtentOfASplitSparseVmdkSaysItIsAPartOfADisk) {
    const auto source = text_disk();
    qemu({"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse", source,
          file("split.vmdk")});
    qemu({"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse", source,
          file("whole.vmdk")});
    auto part = read_sparse_vmdk_facts(file("split-s001.vmdk"));
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_TRUE(part->is_part_of_larger_disk());
    auto whole = read_sparse_vmdk_facts(file("whole.vmdk"));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_FALSE(whole->is_part_of_larger_disk());
    ASSERT_TRUE(whole->descriptor);
    EXPECT_EQ(whole->descriptor->create_type, "monolithicSparse");
    EXPECT_EQ(whole->disk_bytes(), 4 * mib);
}

}  // namespace
}  // namespace kd
