// The share scan: breadth-first over every root, to a depth, over at most a number of
// directories, never through links, reporting what it could not search.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/remote/image_scan.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

// \\NAS\vm: a.vhd, notes.txt, old.vhd.bak, sub\b.vmdk, sub\deep\c.qcow2, link -> sub,
// locked (denied); \\NAS\iso: d.img.
class ImageScanTest : public ::testing::Test {
  protected:
    // The description maps two shares of one host onto subfolders of the machine's folder, and the
    // body fills these before the host is started.
    ImageScanTest()
        : machine_(R"("network_hosts": [{"name": "NAS", "shares": [
                        {"name": "vm", "folder": "vm"}, {"name": "iso", "folder": "iso"}]}],
                      "denied_folders": ["vm/locked"])") {
        const auto& f = machine_.folder();
        std::filesystem::create_directories(f / "vm/sub/deep");
        std::filesystem::create_directories(f / "vm/locked");
        std::filesystem::create_directories(f / "iso");
        // These five characters are the size the first test expects for the image.
        test::write_file_text(f / "vm/a.vhd", "12345");
        test::write_file_text(f / "vm/notes.txt", "");
        test::write_file_text(f / "vm/old.vhd.bak", "");
        test::write_file_text(f / "vm/sub/b.vmdk", "");
        test::write_file_text(f / "vm/sub/deep/c.qcow2", "");
        test::write_file_text(f / "iso/d.img", "");
        // If the scan followed this link, the images under sub would turn up a second time and the
        // visited count would rise.
        std::filesystem::create_directory_symlink(f / "vm/sub", f / "vm/link");
        host_ = machine_.start();
    }

    static std::vector<std::string> paths(const ImageScan& scan) {
        std::vector<std::string> out;
        for (const auto& i : scan.images)
            out.push_back(i.path);
        std::ranges::sort(out);  // within a level the system's order decides
        return out;
    }

    const std::vector<std::string> roots_{"\\\\NAS\\vm", "\\\\NAS\\iso"};
    // Declared before `host_`, so it is destroyed after the host it started.
    testing::DescribedMachine machine_;
    std::unique_ptr<sys::ScopedHost> host_;
};

// Depth 4 exceeds the deepest folder, which is at level 2, so the depth limit cuts nothing off
// here.
TEST_F(ImageScanTest, FindsImagesBelowEveryRootWithoutFollowingLinks) {
    const ImageScan scan = scan_for_images(roots_, 4);
    EXPECT_EQ(paths(scan), (std::vector<std::string>{
                               "\\\\NAS\\iso\\d.img", "\\\\NAS\\vm\\a.vhd",
                               "\\\\NAS\\vm\\sub\\b.vmdk", "\\\\NAS\\vm\\sub\\deep\\c.qcow2"}));
    // Breadth first: both roots' images before the level below.
    ASSERT_EQ(scan.images.size(), 4u);
    // Uses the scan's own order, not the sorted one: going depth first from the first root would
    // have put d.img last.
    EXPECT_EQ(scan.images[3].path, "\\\\NAS\\vm\\sub\\deep\\c.qcow2");
    // The locked folder counts although its listing is refused.
    EXPECT_EQ(scan.visited, 5u);  // vm, iso, sub, locked, deep
    ASSERT_EQ(scan.not_searched.size(), 1u);
    EXPECT_EQ(scan.not_searched[0].path, "\\\\NAS\\vm\\locked");
    EXPECT_EQ(scan.not_searched[0].reason, "Access is denied. (0x80070005)");
    for (const auto& i : scan.images) {
        // Found by name, because the order within a level is not fixed.
        if (i.path.ends_with("a.vhd")) {
            EXPECT_EQ(i.size, 5u);
        }
    }
}

// Roots are level 0, so their subfolders at level 1 are already past the limit. They are reported
// without being listed, which is why the locked folder shows the depth reason and not a denial.
TEST_F(ImageScanTest, DepthZeroListsOnlyTheRoots) {
    const ImageScan scan = scan_for_images(roots_, 0);
    EXPECT_EQ(paths(scan),
              (std::vector<std::string>{"\\\\NAS\\iso\\d.img", "\\\\NAS\\vm\\a.vhd"}));
    EXPECT_EQ(scan.visited, 2u);
    std::vector<std::string> skipped;
    for (const auto& n : scan.not_searched) {
        EXPECT_EQ(n.reason, "deeper than the depth limit of 0");
        skipped.push_back(n.path);
    }
    std::ranges::sort(skipped);
    EXPECT_EQ(skipped,
              (std::vector<std::string>{"\\\\NAS\\vm\\locked", "\\\\NAS\\vm\\sub"}));  // no link
}

// The two roots use up two of the three listings, and the third goes to sub or locked, whichever
// was queued first. The other one is then taken next and reported, so the folder "deep" is not
// listed in either order.
TEST_F(ImageScanTest, StopsAtTheDirectoryCap) {
    const ImageScan scan = scan_for_images(roots_, 4, 3);
    EXPECT_EQ(scan.visited, 3u);
    ASSERT_FALSE(scan.not_searched.empty());
    // The cap's entry is the last one added; a denial of the locked folder may come before it.
    EXPECT_EQ(scan.not_searched.back().reason, "directory cap of 3 reached");
    // The scan stopped there: the deepest image was never reached.
    for (const auto& i : scan.images)
        EXPECT_FALSE(i.path.ends_with("c.qcow2"));
}

// The missing root comes first, so finding d.img shows that the scan went on after the failure.
TEST_F(ImageScanTest, AnUnreachableRootIsReportedAndTheRestScanned) {
    const ImageScan scan = scan_for_images({"\\\\NAS\\gone", "\\\\NAS\\iso"}, 1);
    ASSERT_EQ(scan.not_searched.size(), 1u);
    EXPECT_EQ(scan.not_searched[0].path, "\\\\NAS\\gone");
    EXPECT_EQ(scan.not_searched[0].reason, "The network name cannot be found. (0x80070043)");
    EXPECT_EQ(paths(scan), (std::vector<std::string>{"\\\\NAS\\iso\\d.img"}));
}

}  // namespace
}  // namespace kd
