// The image readers against images that qemu-img writes in forms the readers must not take at
// face value: compressed clusters, deltas against a parent, and one extent of a split disk.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/image/image_detection.h"
#include "core/vmdk/vmdk_sparse.h"
#include "tests/support/image_fixture.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

// Unit of every region boundary and disk size below, so an offset divided by it tells which
// pattern a byte belongs to.
constexpr std::uint64_t mib = 1024 * 1024;

class ImageReadersOracleTest : public test::ImageFileTest {
  protected:
    // ASSERT_EQ leaves the function it stands in, so a failed command ends this helper, marks the
    // test failed with the tool's output, and lets the caller go on to its next statement.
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
            // The vector starts out zeroed, so the bytes skipped here, 1,048,576 up to but not
            // including 2,097,152, stay zero and form the hole.
            if (i < mib || i >= 2 * mib) disk[i] = static_cast<std::byte>(line[i % line.size()]);
        }
        test::write_native_file(path, 0, disk);
        return path;
    }
};

// What qemu-img compresses reads back byte for byte: qcow2 version 3 and the version 2 of
// compat=0.10, and the stream-optimised VMDK (its directory found through its footer). The
// disk: text that shrinks, random bytes stored as they are, a hole, and a last cluster cut
// short by the disk's end.
TEST_F(ImageReadersOracleTest, CompressedImagesReadAsTheirSource) {
    const auto source = file("mixed.raw");
    // 4,195,840 bytes: the extra 1,536 keep the size a whole number of 512-byte sectors but not of
    // clusters.
    std::vector<std::byte> disk(4 * mib + 3 * 512);
    std::uint64_t x = 7;
    constexpr std::string_view line = "a line that compresses very well indeed. ";
    for (std::uint64_t i = 0; i < disk.size(); ++i) {
        // The generator steps for each byte, also where its value is not used, and starts from a
        // fixed seed, so the disk is the same in each run. Unsigned overflow wraps, which this
        // arithmetic relies on, and the top byte is taken because the low bits of such a generator
        // repeat after short periods.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        if (i < mib) disk[i] = static_cast<std::byte>(line[i % line.size()]);
        else if (i >= 2 * mib && i < 3 * mib) disk[i] = static_cast<std::byte>(x >> 56);
        else if (i >= 3 * mib) disk[i] = static_cast<std::byte>(line[i % 7]);
    }
    test::write_native_file(source, 0, disk);
    // Each list is spliced in between the source format and the two paths. The VMDK entry has no
    // -c because that subformat compresses by itself.
    const std::vector<std::vector<std::string>> conversions = {
        {"-c", "-O", "qcow2", "-o", "compat=1.1"},
        {"-c", "-O", "qcow2", "-o", "compat=0.10"},
        {"-O", "vmdk", "-o", "subformat=streamOptimized"},
    };
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        // The three outputs share one extension, so the file name does not tell which format is
        // inside.
        const auto path = file(fmt::format("c{}.img", k));
        std::vector<std::string> args = {"convert", "-f", "raw"};
        args.insert(args.end(), conversions[k].begin(), conversions[k].end());
        args.push_back(source);
        args.push_back(path);
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        qemu(args);
        auto image = open_image(path);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_TRUE((*image)->compressed());
        ASSERT_EQ((*image)->size(), disk.size());
        std::vector<std::byte> back(disk.size());
        // 1,000,000 is no multiple of 512, so pieces start inside sectors and run across cluster
        // boundaries. The fifth and last piece starts at 4,000,000 and holds the remaining 195,840
        // bytes; without the min, subspan would reach past the buffer.
        for (std::uint64_t at = 0; at < back.size(); at += 1'000'000) {  // unaligned pieces
            const auto piece = std::span(back).subspan(at, std::min<std::uint64_t>(1'000'000,
                                                                                   back.size() - at));
            ASSERT_TRUE((*image)->read_at(at, piece));
        }
        EXPECT_TRUE(back == disk);
    }
}

TEST_F(ImageReadersOracleTest, AZstdCompressedQcow2IsRefusedByName) {
    const auto path = file("z.qcow2");
    // Runs the tool directly instead of through qemu(), because a qemu-img built without zstd
    // should skip the test, not fail it.
    const auto run = test::run_tool({"qemu-img", "convert", "-c", "-f", "raw", "-O", "qcow2", "-o",
                                     "compression_type=zstd", text_disk(), path});
    if (run.status != 0) GTEST_SKIP() << "this qemu-img writes no zstd: " << run.output;
    auto image = open_image(path);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message.find("compresses its clusters with zstd"), std::string::npos);
}

TEST_F(ImageReadersOracleTest, ADeltaSparseVmdkIsRefused) {
    qemu({"convert", "-f", "raw", "-O", "vmdk", text_disk(), file("base.vmdk")});
    // No size is given, so qemu-img takes it from the backing file, which therefore has to exist
    // first.
    qemu({"create", "-f", "vmdk", "-F", "vmdk", "-b", file("base.vmdk"), file("child.vmdk")});
    auto child = open_image(file("child.vmdk"));
    ASSERT_FALSE(child);
    // The message must quote the parent's path exactly as it was passed to -b.
    EXPECT_EQ(child.error().message,
              fmt::format("this VMDK is a delta against {}, so it is not self-contained. Merge "
                          "the chain in VMware first.",
                          file("base.vmdk")));
    // The parent opens on its own, which ties the refusal above to the link between the files and
    // not to the sparse format.
    auto base = open_image(file("base.vmdk"));
    EXPECT_TRUE(base) << base.error().message;
}

TEST_F(ImageReadersOracleTest, AnExtentOfASplitSparseVmdkSaysItIsAPartOfADisk) {
    const auto source = text_disk();
    qemu({"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse", source,
          file("split.vmdk")});
    qemu({"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse", source,
          file("whole.vmdk")});
    // qemu-img puts the descriptor in split.vmdk and the data in numbered extents beside it. A 4
    // MiB disk fits in one extent, so this file is reported as a part even though it holds all of
    // the disk's data.
    auto part = read_sparse_vmdk_facts(file("split-s001.vmdk"));
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_TRUE(part->is_part_of_larger_disk());
    auto whole = read_sparse_vmdk_facts(file("whole.vmdk"));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_FALSE(whole->is_part_of_larger_disk());
    // Stops the test here when there is no descriptor, since the next line dereferences it.
    ASSERT_TRUE(whole->descriptor);
    EXPECT_EQ(whole->descriptor->create_type, "monolithicSparse");
    EXPECT_EQ(whole->disk_bytes(), 4 * mib);
}

}  // namespace
}  // namespace kd
