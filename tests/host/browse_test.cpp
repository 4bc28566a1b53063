// `browse` end to end: the executable run against an emulated network host with nested shares,
// its report, what it could not search, and the choice of an image at a console.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/diag/size_text.h"
#include "core/vdisk/virtual_disk.h"
#include "platform/virtual_disk.h"
#include "tests/support/image_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tmux_session.h"

namespace kd {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// \\NAS offers: vm (images at several depths, a link, a folder it may not open), ADMIN$ (an
// administrative share with one image), many (sixteen folders it may not open) and a print
// queue; \\SMALL one share with one image; \\EMPTY only a print queue; \\RIVAL refuses to
// list its shares.
class BrowseTest : public test::ImageFileTest {
  protected:
    BrowseTest() {
        namespace fs = std::filesystem;
        const fs::path root = folder_.path();
        fs::create_directories(root / "vm/nested/deeper/deepest");
        fs::create_directories(root / "vm/locked");
        fs::create_directories(root / "admin");
        EXPECT_TRUE(create_and_attach(file("vm/server.vhdx"), 8 * mib, 512, 4096));
        EXPECT_TRUE(create_and_attach(file("vm/nested/Base.Vhd"), 8 * mib, 512, 512));
        sys::CreateVirtualDiskParameters child;
        child.parent_path = file("vm/nested/Base.Vhd");
        auto h = sys::host().create_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            file("vm/nested/deeper/child.vhd"), 0, 0, 0, child);
        EXPECT_TRUE(h);
        if (h) sys::host().close_handle(*h);
        test::write_file_text(file("vm/nested/deeper/broken.vhdx"), "not an image");
        test::write_file_text(file("vm/nested/deeper/deepest/far.vdi"), "vdi");
        test::write_file_text(file("vm/disk.HDS"), std::string(3000, 'p'));
        test::write_file_text(file("vm/old.vhd.bak"), "");
        test::write_file_text(file("vm/readme.txt"), "");
        test::write_file_text(file("admin/card.img"), "");
        fs::create_directory_symlink(root / "vm/nested", root / "vm/link");
        std::string denied = "\"vm/locked\"";
        for (int i = 1; i <= 16; ++i) {
            const std::string name = "many/f" + std::to_string(i);
            fs::create_directories(root / name);
            denied += ", \"" + name + "\"";
        }
        description_ = (root / "host.json").string();
        test::write_file_text(description_, R"({"network_hosts": [
            {"name": "NAS", "shares": [
               {"name": "vm", "folder": "vm", "remark": "Virtual machines"},
               {"name": "ADMIN$", "folder": "admin", "administrative": true, "remark": "Remote Admin"},
               {"name": "Laser", "type": "print", "remark": "2nd floor"},
               {"name": "many", "folder": "many"}]},
            {"name": "SMALL", "shares": [{"name": "iso", "folder": "admin"}]},
            {"name": "EMPTY", "shares": [{"name": "Laser", "type": "print"}]},
            {"name": "RIVAL", "enum_status": 5},
            {"name": "ASLEEP", "answers": false}],
          "denied_folders": [)" + denied + "]}");
    }

    test::ProgramRun browse(std::vector<std::string> args) {
        args.insert(args.begin(), "browse");
        return test::run_program_captured(args, {{"KORVADISK_HOST", description_}});
    }

    // `count` lines from the one holding `first` (empty texts past the end).
    static std::vector<std::string> block(const std::string& out, const std::string& first,
                                          std::size_t count) {
        std::vector<std::string> lines;
        std::size_t at = out.find(first);
        if (at == std::string::npos) return std::vector<std::string>(count);
        at = out.rfind('\n', at) + 1;
        while (lines.size() < count && at < out.size()) {
            const std::size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end - at));
            at = end + 1;
        }
        lines.resize(count);
        return lines;
    }

    std::string size_of(const std::string& name) {
        return size_text(std::filesystem::file_size(file(name)));
    }

    std::string description_;
};

TEST_F(BrowseTest, FindsTheImagesOfEveryShareAndSaysWhatItCouldNotSearch) {
    const auto run = browse({"\\\\NAS\\"});
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_NE(out.find("\nHost  NAS\n\nShares\n"
                       "  * ADMIN$               [administrative] Remote Admin\n"
                       "  * many                 \n"
                       "  * vm                   Virtual machines\n"
                       "\nScanning 3 share(s), up to 4 levels deep...\n"
                       "Visited 23 directories, found 7 image(s).\n"
                       "\nNot searched (17):\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    ... and 2 more\n"), std::string::npos) << out;

    const std::string vhdx = "\\\\NAS\\vm\\server.vhdx";
    EXPECT_EQ(block(out, "\\\\NAS\\ADMIN$\\card.img", 3),
              (std::vector<std::string>{
                  "  1  \\\\NAS\\ADMIN$\\card.img", "     RAW                  file 0 B",
                  "     no reader for this format yet"}))
        << out;
    const auto server = block(out, vhdx, 3);
    ASSERT_EQ(server.size(), 3u) << out;
    EXPECT_TRUE(server[0].ends_with("  " + vhdx)) << server[0];
    EXPECT_EQ(server[1], "     VHDX                 file " + size_of("vm/server.vhdx"));
    EXPECT_EQ(server[2], "     VHDX dynamic, virtual 8.0 MiB, self-contained");
    EXPECT_EQ(block(out, "\\\\NAS\\vm\\disk.HDS", 3)[1], "     Parallels            file 2.9 KiB");
    EXPECT_EQ(block(out, "\\Base.Vhd", 3)[2], "     VHD dynamic, virtual 8.0 MiB, self-contained");
    EXPECT_EQ(block(out, "\\child.vhd", 3)[2],
              "     VHD differencing, virtual 8.0 MiB, NOT SELF-CONTAINED - needs its parent chain");
    const auto broken = block(out, "\\broken.vhdx", 3);
    ASSERT_EQ(broken.size(), 3u);
    EXPECT_TRUE(broken[2].starts_with("     could not read headers: ")) << broken[2];
    EXPECT_EQ(out.find("old.vhd.bak"), std::string::npos);
    EXPECT_EQ(out.find("\\link\\"), std::string::npos) << "a link is never followed";
    EXPECT_EQ(block(out, "\\deepest\\far.vdi", 3)[1], "     VDI                  file 3 B");

    // Standard input is not a console: the commands to run instead.
    EXPECT_NE(out.find("Run this from a terminal to choose an image interactively, or pass a\n"
                       "path straight to `inspect`:\n"
                       "    Korvadisk inspect \"\\\\NAS\\ADMIN$\\card.img\"\n"),
              std::string::npos)
        << out;
}

TEST_F(BrowseTest, TheImageFoundIsInspectedThroughItsUncPath) {
    const auto run = test::run_program_captured({"inspect", "\\\\nas\\VM\\server.vhdx"},
                                                {{"KORVADISK_HOST", description_}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("  Format      VHDX (dynamic)\n"), std::string::npos) << run.out;
}

TEST_F(BrowseTest, SixteenFoldersItMayNotOpenAreCountedAndFifteenShown) {
    const auto run = browse({"NAS", "--share", "MANY"});
    EXPECT_EQ(run.status, 0) << run.out;
    const auto listed = block(run.out, "Not searched (16):", 18);
    ASSERT_EQ(listed.size(), 18u) << run.out;
    for (int i = 1; i <= 15; ++i) {
        EXPECT_TRUE(listed[i].starts_with("    \\\\NAS\\many\\f")) << listed[i];
        EXPECT_TRUE(listed[i].ends_with("  -  Access is denied. (0x80070005)")) << listed[i];
    }
    EXPECT_EQ(listed[16], "    ... and 1 more");
    EXPECT_EQ(listed[17], "");
    EXPECT_NE(run.out.find("\n  (* = scanned; restricted by --share)\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nNo disk images found. Try --depth, or --share to widen the scan.\n"),
              std::string::npos);
}

TEST_F(BrowseTest, DepthZeroSearchesOnlyTheShareRoots) {
    const auto run = browse({"\\\\NAS", "--share", "vm", "--depth", "0"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Shares\n"
                           "    ADMIN$               [administrative] Remote Admin\n"
                           "    many                 \n"
                           "  * vm                   Virtual machines\n"
                           "  (* = scanned; restricted by --share)\n"
                           "\nScanning 1 share(s), up to 0 levels deep...\n"
                           "Visited 1 directories, found 2 image(s).\n"
                           "\nNot searched (2):\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("    \\\\NAS\\vm\\nested  -  deeper than the depth limit of 0\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("    \\\\NAS\\vm\\locked  -  deeper than the depth limit of 0\n"),
              std::string::npos);

    const auto two = browse({"NAS", "--share", "vm", "--depth", "2"});
    EXPECT_NE(two.out.find("    \\\\NAS\\vm\\nested\\deeper\\deepest  -  deeper than the depth "
                           "limit of 2\n"),
              std::string::npos)
        << two.out;
}

TEST_F(BrowseTest, HostsThatOfferNothingOrRefuse) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string report;
    };
    const Case cases[] = {
        {{"\\\\EMPTY\\"}, 0, "\nHost  EMPTY\n\nNo file shares are advertised by EMPTY.\n"},
        {{"RIVAL"},
         1,
         "\nHost  RIVAL\n\nerror: could not list shares on RIVAL: Windows error 5\n\n"
         "If this is a workgroup host, store a credential for it first:\n"
         "    cmdkey /add:RIVAL /user:<name> /pass\n"},
        {{"ghost"},
         1,
         "\nerror: could not list shares on ghost: Windows error 53\n\n"
         "If this is a workgroup host, store a credential for it first:\n"
         "    cmdkey /add:ghost /user:<name> /pass\n"},
        {{"NAS", "--share", "nothing", "--share", "other"},
         1,
         "  (* = scanned; restricted by --share)\n"
         "error: no share matched --share. Names above are the ones on offer.\n"},
    };
    for (const Case& c : cases) {
        const auto run = browse(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_TRUE(run.out.ends_with(c.report)) << run.out;
    }
}

// A host that never answers is given up after the probing's deadline, with its words, instead
// of holding the session for ever.
TEST_F(BrowseTest, AHostThatNeverAnswersIsGivenUpAfterSixSeconds) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = browse({"ASLEEP"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("error: \\\\ASLEEP did not answer within 6s."), std::string::npos)
        << run.out;
    EXPECT_GE(took, std::chrono::seconds(6));
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(BrowseTest, AnImageIsChosenAtTheConsole) {
    test::TmuxSession s({KD_PROGRAM, "browse", "SMALL"},
                        {{"KORVADISK_HOST", description_}}, 100, 30);
    ASSERT_TRUE(s.wait_for("Select an image [1-1], or q to quit:")) << s.screen();
    s.send_keys({"0", "Enter"});
    ASSERT_TRUE(s.wait_for("  not a choice between 1 and 1.")) << s.screen();
    s.send_keys({"1", "Enter"});
    ASSERT_TRUE(s.wait_for("Press Enter to exit.")) << s.screen();
    EXPECT_NE(s.screen().find("Selected\n"
                              "    \\\\SMALL\\iso\\card.img\n"
                              "\n"
                              "Next\n"
                              "    Korvadisk inspect \"\\\\SMALL\\iso\\card.img\" --partitions\n"),
              std::string::npos)
        << s.screen();
    s.send_keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);

    test::TmuxSession quit({KD_PROGRAM, "browse", "SMALL"},
                           {{"KORVADISK_HOST", description_}}, 100, 30);
    ASSERT_TRUE(quit.wait_for("or q to quit:")) << quit.screen();
    quit.send_keys({"Q", "Enter"});
    ASSERT_TRUE(quit.wait_for("Nothing selected.")) << quit.screen();
    quit.send_keys({"Enter"});
    EXPECT_EQ(quit.wait_exit(), 0);
}

}  // namespace
}  // namespace kd
