// The interactive mode in a real terminal (tmux), as an operator drives it: the program started
// without a command on the demo machine (a system disk, a data disk whose volume receives
// images, an empty disk), its wizard walked with the keys, and the chosen clone watched to its
// result in the framed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/clone_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

using std::chrono::seconds;

// The machine of scripts/demo: disk 0 the Windows fixture (system drive C, the executable's
// folder on it), disk 1 a 1 GiB data disk with volume D, disk 2 an empty 512 MiB disk; drive
// letters C and D, a server NAS whose share holds a qcow2 image, and a server that never answers.
class DemoMachine {
  public:
    // The folders and images have to exist before a session starts, because host.json only names
    // them. A failed tool is reported with EXPECT, since a fatal gtest assertion cannot be used in
    // a constructor; the test then carries on with an incomplete machine.
    DemoMachine() {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "C" / "Program Files" / "Korvadisk");
        fs::create_directories(dir_ / "D");
        fs::create_directories(dir_ / "nas" / "backups");
        fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
        // Both sizes fit in an int before they widen to uintmax_t: 1 << 30 is 1073741824 and 512
        // << 20 is 536870912. Shifting 1 by 31 or more would need a wider type.
        sparse("data.img", 1 << 30);
        sparse("target.img", 512 << 20);
        // The pipe needs a shell. C++ turns `\\n` into `\n`, which printf then expands to a line
        // end. The partition starts at sector 2048 and has no size, so sfdisk gives it the rest of
        // the disk. The single quotes keep a path with spaces in one piece.
        const auto table = test::run_tool(
            {"sh", "-c",
             "printf 'label: gpt\\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | "
             "sfdisk -q '" +
                 path("data.img") + "'"});
        EXPECT_EQ(table.status, 0) << table.output;
        // 64M is the disk size the image presents, not the size of its file; the network test
        // later expects the browser to show it as "64.0 MiB disk".
        const auto image = test::run_tool(
            {"qemu-img", "create", "-q", "-f", "qcow2", path("nas/backups/old-pc.qcow2"), "64M"});
        EXPECT_EQ(image.status, 0) << image.output;
        // The raw string is interrupted once to insert the absolute path of folder C. The space
        // figures feed the texts the tests expect: C has 167772160 bytes in total and 62914560
        // free, which is 160 and 60 MiB; the FAT32 volume has 40 and 30 MiB. A change here has to
        // be carried into those texts.
        test::write_file_text(dir_ / "host.json", R"({
  "computer_name": "DEMO-PC",
  "user_name": "Administrator",
  "executable_path": "C/Program Files/Korvadisk/Korvadisk.exe",
  "system_drive": ")" + path("C") + R"(",
  "time_scale": 0,
  "disks": [
    {"number": 0, "image": "system.img", "bus": "NVMe", "product": "Nimbus NV2 512GB",
     "serial": "0025_3852_81B0_4E1C."},
    {"number": 1, "image": "data.img", "bus": "SATA", "vendor": "ATA     ",
     "product": "Corsa HD 1000", "serial": "WX41A8C95678"},
    {"number": 2, "image": "target.img", "bus": "SATA", "vendor": "ATA     ",
     "product": "Corsa HD 500", "serial": "WX41A8C90042"}
  ],
  "volumes": [
    {"disk": 0, "partition": 1, "file_system": "FAT32", "space": {"total": 41943040, "free": 31457280}},
    {"disk": 0, "partition": 3, "mount_points": ["C"], "label": "Windows", "file_system": "NTFS",
     "space": {"total": 167772160, "free": 62914560}},
    {"disk": 1, "partition": 1, "mount_points": ["D"], "label": "Images", "file_system": "NTFS"}
  ],
  "drives": [
    {"letter": "C", "folder": "C", "label": "Windows"},
    {"letter": "D", "folder": "D", "label": "Images"}
  ],
  "network_hosts": [
    {"name": "NAS", "shares": [
      {"name": "backups", "folder": "nas/backups", "remark": "Nightly images"},
      {"name": "ADMIN$", "folder": "nas", "administrative": true}]},
    {"name": "asleep", "answers": false}
  ]
}
)");
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The program learns of the machine only through KORVADISK_HOST. The session works on files in
    // this object's folder, so the DemoMachine has to outlive it; the tests declare the machine
    // first for that reason.
    std::unique_ptr<test::TmuxSession> start(int width = 100, int height = 40) const {
        return std::make_unique<test::TmuxSession>(
            std::vector<std::string>{KD_PROGRAM},
            std::map<std::string, std::string>{{"KORVADISK_HOST", path("host.json")}}, width,
            height);
    }
    // Looks in the folder host.json gives as the executable's own. The tests take a null result to
    // mean that no clone ran.
    nlohmann::json log() const {
        return test::newest_clone_log(dir_ / "C" / "Program Files" / "Korvadisk");
    }

  private:
    // resize_file needs an existing file, hence the empty one first. The added range reads as
    // zeros, and on file systems with sparse files it takes up no space.
    void sparse(const std::string& name, std::uintmax_t size) {
        test::write_file_text(dir_ / name, "");
        std::filesystem::resize_file(dir_ / name, size);
    }
    test::TempFolder dir_;
};

using test::repeat;
using test::rows_of;

// Types one key and waits until the screen shows `then`.
void press(test::TmuxSession& s, const std::string& key, const std::string& then) {
    // `then` should be text that is not on the screen yet; otherwise the wait can succeed before
    // the key has had its effect.
    s.send_keys({key});
    // A fatal assertion returns from press() only. The calling test goes on to its next step, so
    // the first failure reported is the one to look at.
    ASSERT_TRUE(s.wait_for(then)) << "after " << key << ", waiting for: " << then << "\n"
                                  << s.screen();
}

// The row of the screen that contains `text` (0 when none does).
int row_with(const test::TmuxSession& s, const std::string& text) {
    const auto rows = rows_of(s);
    // Screen rows count from 1, as the size checks show (41 entries for 40 rows). Skipping entry 0
    // also leaves 0 free to mean "not found".
    for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows[r].find(text) != std::string::npos) return static_cast<int>(r);
    return 0;
}

// The two hints tell the tests which list is open. They differ in the word after "this" and in
// "Esc back", which the first screen lacks because there is nothing to go back to.
const std::string source_hint = "ENTER use this source      Up/Down choose   H help   Q quit";
const std::string target_hint =
    "ENTER use this target      Up/Down choose   Esc back   H help   Q quit";

// Walks the longest path through the wizard, from source, format, folder and name to options and
// review, then runs the clone and checks the image it wrote. Each step relies on the selection the
// one before left behind, so a key added or removed shifts what follows.
TEST(WizardInATerminal, ImagesTheSystemDiskIntoANewQcow2OnTheDataDisk) {
    DemoMachine machine;
    auto s = machine.start();
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    auto rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 41u) << s->screen();
    // The frame leaves the last terminal column unused: two corners and 97 dashes make 99 of the
    // 100 columns.
    EXPECT_EQ(rows[1], "┌" + repeat("─", 97) + "┐");
    EXPECT_TRUE(rows[2].starts_with("│[Source]  Target   Options   Review  ")) << rows[2];
    // The text takes 44 cells, so 53 blanks fill the 97 between the borders.
    EXPECT_EQ(rows[4],
              "│  From   disk:0  256.0 MiB  Nimbus NV2 512GB" + std::string(53, ' ') + "│");
    // A target is already proposed before the source is confirmed. The vendor is padded with
    // blanks in host.json and shown without them.
    EXPECT_TRUE(
        rows[5].starts_with("│  To     disk:2  512.0 MiB  ATA Corsa HD 500   -   will be erased "))
        << rows[5];
    EXPECT_TRUE(rows[9].starts_with("│ > disk:0    256.0 MiB  Nimbus NV2 512GB ")) << rows[9];
    // Sums both volumes of disk 0: 10 MiB used of 40 and 100 used of 160 make 110 of 200. That is
    // 7.7 of the bar's 14 cells, drawn as 8.
    EXPECT_TRUE(rows[10].starts_with("│      ████████░░░░░░  110.0 MiB used of 200.0 MiB   "))
        << rows[10];
    EXPECT_EQ(rows[38], "│" + repeat("─", 97) + "│");
    EXPECT_EQ(rows[40], "└" + repeat("─", 97) + "┘");
    EXPECT_EQ(s->pane_format("#{cursor_flag}"), "0");  // hidden while the wizard runs

    press(*s, "Enter", target_hint);  // source: disk 0
    // The system disk cannot be a target; the selection starts on the empty disk.
    EXPECT_NE(s->screen().find("│   disk:0    256.0 MiB  Nimbus NV2 512GB  CANNOT be a target - "
                               "holds the running system or this p│"),
              std::string::npos)
        << s->screen();
    EXPECT_NE(s->screen().find("│ > disk:2    512.0 MiB  ATA Corsa HD 500 "), std::string::npos);
    // The row for a new image follows the last disk, so one Down from disk 2 reaches it.
    press(*s, "Down", "│ > Create a disk image file...");
    press(*s, "Enter", "│ > Proxmox, QEMU/KVM and UTM              QCOW2 (.qcow2)");
    press(*s, "Enter", "│  Where to write the new image");
    // The figures come from the C volume in host.json: 62914560 / 1048576 = 60 and 167772160 /
    // 1048576 = 160.
    EXPECT_NE(s->screen().find("│ > C:\\      Local Disk  Windows  60.0 MiB free of 160.0 MiB "),
              std::string::npos)
        << s->screen();
    press(*s, "Down", "│ > D:\\      Local Disk  Images ");
    press(*s, "Enter", "│ > Folder      D:\\ ");
    EXPECT_NE(s->screen().find("│   Create      clone.qcow2 "), std::string::npos) << s->screen();
    EXPECT_NE(s->screen().find("│   ..   This PC "), std::string::npos) << s->screen();
    EXPECT_NE(s->screen().find("│  No disk images or folders here."), std::string::npos);
    // Space opens the name for editing while the Folder row is still selected, which is why the
    // later Down moves to File name first. The underscore is the caret; it stands before the
    // extension, which is not part of the edit.
    press(*s, "Space", "│  File name    clone_.qcow2");
    // Five deletions for the five letters of "clone".
    for (int i = 0; i < 5; ++i)
        s->send_keys({"BSpace"});
    s->send_keys({"system"});
    press(*s, "Enter", "│   Create      system.qcow2 ");
    press(*s, "Down", "│ > File name   system");
    press(*s, "Down", "│ > Create      system.qcow2");
    // The operator sees and the log records the Windows path, while the file itself lies in folder
    // D of the temporary machine, where qemu-img is pointed at the end.
    const std::string image = "D:\\system.qcow2";
    press(*s, "Enter", "│  [x]  Skip pagefile, swapfile and hibernation file");
    EXPECT_NE(s->screen().find("│  To     " + image + " "), std::string::npos) << s->screen();

    // Options: recycle bins and caches on, restore points off, read-back on.
    press(*s, "Down", "│  [x]  Skip restore points and shadow copies");
    // The text awaited after a Down carries no selection mark, so it does not prove that the
    // selection moved. The box that changes on Space does.
    press(*s, "Space", "│  [ ]  Skip restore points and shadow copies");
    press(*s, "Down", "│  [ ]  Skip recycle bins, temp folders and update caches");
    press(*s, "Space", "│  [x]  Skip recycle bins, temp folders and update caches");
    press(*s, "Down", "│  [x]  Verify afterwards");
    press(*s, "Down", "│  [ ]  Read back every block immediately after writing it");
    press(*s, "Space", "│  [x]  Read back every block immediately after writing it");

    press(*s, "Enter", "│  Review before anything is written");
    EXPECT_NE(s->screen().find("│  FROM   disk:0  256.0 MiB  Nimbus NV2 512GB "),
              std::string::npos);
    EXPECT_NE(s->screen().find("│  TO     " + image + " "), std::string::npos);
    EXPECT_NE(s->screen().find("│         A new file. An existing path is refused, not "),
              std::string::npos);
    // "system" stands for the page file row left on and "cache" for the row switched on. The
    // restore points switched off above must not appear between them.
    EXPECT_NE(s->screen().find("│  Skipping:  system, cache "), std::string::npos);
    EXPECT_NE(s->screen().find("│        S T A R T   T H E   C L O N E         "),
              std::string::npos);
    EXPECT_NE(
        s->screen().find("│  ENTER START THE CLONE      Esc back to change something   H help"),
        std::string::npos);

    // This single wait spans the whole clone, since the text appears only with the result.
    press(*s, "Enter", "Finished. Press Enter to exit.");
    // `rows` still holds the wizard's first screen and has to be read again for the framed run.
    rows = rows_of(*s);
    EXPECT_TRUE(rows[3].starts_with("│  FROM   disk:0  256.0 MiB  Nimbus NV2 512GB ")) << rows[3];
    EXPECT_TRUE(rows[4].starts_with("│  TO     " + image + " ")) << rows[4];
    EXPECT_NE(s->screen().find("│   Result     written and verified"), std::string::npos)
        << s->screen();
    EXPECT_EQ(s->pane_format("#{cursor_flag}"), "1");
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);

    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    // The log names the choice made with keys as the equivalent command line.
    EXPECT_EQ(log["command"], "clone --from disk:0 --to " + image);
    // An outside tool judges the image, so the check does not depend on the program's own reader.
    const auto check = test::run_tool({"qemu-img", "check", "-q", machine.path("D/system.qcow2")});
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST(WizardInATerminal, ADiskTargetIsConfirmedByTypingItsSizeAfterTheWizard) {
    DemoMachine machine;
    auto s = machine.start();
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    press(*s, "Enter", target_hint);
    // The proposed target is accepted without moving the selection, so this relies on disk 2 being
    // selected first.
    press(*s, "Enter", "│  Options");  // the empty disk 2
    press(*s, "Enter", "│  Review before anything is written");
    EXPECT_NE(s->screen().find("│  TO     disk:2  512.0 MiB  ATA Corsa HD 500   -   EVERYTHING ON "
                               "IT IS DESTROYED"),
              std::string::npos)
        << s->screen();
    EXPECT_NE(
        s->screen().find("│  The target is left OFFLINE, so Windows cannot rewrite the clone's"),
        std::string::npos);
    EXPECT_NE(s->screen().find("│  Next: both disk identity cards, then the target's size must be"),
              std::string::npos);
    press(*s, "Enter", "Confirm disk:2 > ");
    EXPECT_NE(s->screen().find("waiting for confirmation input, then Enter"), std::string::npos);
    // The size may be typed in another unit than the one shown: 0.5 GiB is the 512.0 MiB of disk
    // 2.
    s->send_keys({"0.5 GiB"});
    press(*s, "Enter", "Press Enter to exit.");
    // The prompt awaited above also ends runs that did not succeed. Only "Finished." in front of
    // it shows that the clone went through, and it gets two minutes.
    ASSERT_TRUE(s->wait_for("Finished. Press Enter to exit.", seconds(120))) << s->screen();
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    EXPECT_EQ(log["command"], "clone --from disk:0 --to disk:2");
}

// Escape on the first screen has no earlier screen to return to, so it quits like q. Each key gets
// a fresh machine, so one round's files cannot affect the next.
TEST(WizardInATerminal, QuittingLeavesNoChangesAndTheConsoleAsFound) {
    for (const std::string quit : {"q", "Escape"}) {
        DemoMachine machine;
        auto s = machine.start();
        ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
        press(*s, quit, "Press Enter to exit.");
        EXPECT_NE(s->screen().find("No changes were made.\n\nPress Enter to exit."),
                  std::string::npos)
            << s->screen();
        // The top left corner of the frame stands for the whole wizard screen: if it is gone, the
        // frame was cleared.
        EXPECT_EQ(s->screen().find("┌"), std::string::npos) << "the wizard's screen is cleared";
        EXPECT_EQ(s->pane_format("#{cursor_flag}"), "1");
        s->send_keys({"Enter"});
        EXPECT_EQ(s->wait_exit(), 0) << quit;
        EXPECT_TRUE(machine.log().is_null());  // no run, so no clone log
    }
}

// Ctrl+C ends the process as the operator asked, but not before the cursor is shown again and the
// wizard's screen is cleared.
TEST(WizardInATerminal, CtrlCRestoresTheCursorAndTheScreenBeforeTheProcessEnds) {
    DemoMachine machine;
    auto s = machine.start();
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    s->send_keys({"C-c"});
    // Waits for the end so that the checks below see what the process left behind. The exit status
    // is not compared.
    s->wait_exit();
    EXPECT_EQ(s->screen().find("┌"), std::string::npos) << s->screen();
    EXPECT_EQ(s->pane_format("#{cursor_flag}"), "1");
    EXPECT_TRUE(machine.log().is_null());
}

TEST(WizardInATerminal, ABlockedTargetIsReviewedButDoesNotStart) {
    DemoMachine machine;
    auto s = machine.start();
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    press(*s, "Enter", target_hint);
    // The selection starts on disk 2, so two steps up lead past disk 1 to the system disk, which
    // the list marks as unusable but still lets the operator pick.
    press(*s, "Up", "│ > disk:1 ");
    press(*s, "Up", "│ > disk:0 ");
    press(*s, "Enter", "│  Options");
    press(*s, "Enter", "│  Review before anything is written");
    // Kept as the reference for the comparison after the ignored Enter.
    const std::string screen = s->screen();
    EXPECT_NE(screen.find("│  THIS CLONE CANNOT START"), std::string::npos) << screen;
    EXPECT_NE(screen.find("│  This target will be REFUSED. Go back and choose another."),
              std::string::npos);
    EXPECT_NE(screen.find("│  BLOCKED - see above      Esc back to change something   H help"),
              std::string::npos);
    // Enter does nothing here: the screen stays, nothing runs.
    s->send_keys({"Enter"});
    // An ignored key gives no text to wait for, so a fixed pause leaves time for a wrong reaction
    // to show. A shorter one could let the test pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s->screen(), screen);
    EXPECT_EQ(s->wait_exit(std::chrono::milliseconds(100)), -1);
    // Escape goes back one screen at a time, from review to options to the target list, and q then
    // quits from there.
    press(*s, "Escape", "│  Options");
    press(*s, "Escape", target_hint);
    press(*s, "q", "Press Enter to exit.");
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_TRUE(machine.log().is_null());
}

TEST(WizardInATerminal, HelpScrollsInASmallWindowAndClosesBackToItsScreen) {
    DemoMachine machine;
    // Sixty columns leave 57 cells inside the frame. The full source hint has 59 characters, so
    // this test waits for its beginning only.
    auto s = machine.start(60, 12);
    ASSERT_TRUE(s->wait_for("ENTER use this source")) << s->screen();
    press(*s, "h", "│  Q close");
    auto rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 13u) << s->screen();
    EXPECT_TRUE(rows[2].starts_with("│  Help ")) << rows[2];
    EXPECT_NE(rows[9].find("│  Down/PgDn for more   ("), std::string::npos) << s->screen();
    // The hint for going back can only appear once the text has moved, so it proves that Down
    // scrolled by a line.
    press(*s, "Down", "│  Up/PgUp to go back");
    press(*s, "PageDown", "Use Korvadisk.exe --help for more help.");
    // With the last line in view there is nothing further down, and the hint for more must be
    // gone.
    EXPECT_EQ(s->screen().find("Down/PgDn for more"), std::string::npos) << s->screen();
    press(*s, "q", "ENTER use this source");  // q closes the help; it does not quit
    EXPECT_EQ(s->wait_exit(std::chrono::milliseconds(100)), -1);
    press(*s, "Enter", "ENTER use this target");
    // `?` opens the help as h does, and Escape closes it as q does. Here it must return to the
    // target list, not step back to the source.
    press(*s, "?", "│  Q close");
    press(*s, "Escape", "ENTER use this target");
    press(*s, "q", "Press Enter to exit.");
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST(WizardInATerminal, AResizedWindowIsPaintedAgainAtItsNewSize) {
    DemoMachine machine;
    auto s = machine.start(100, 30);
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    press(*s, "Enter", target_hint);
    s->resize(140, 36);
    // The top edge at its new length, 140 - 3 = 137 dashes, tells that the wizard has repainted;
    // rows read earlier could still show the old size.
    ASSERT_TRUE(s->wait_for("┌" + repeat("─", 137) + "┐")) << s->screen();
    auto rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 37u) << s->screen();
    EXPECT_EQ(rows[36], "└" + repeat("─", 137) + "┘");
    // The hint keeps to the row above the bottom edge: row 35 of 36 here, row 23 of 24 after the
    // window shrinks.
    EXPECT_TRUE(rows[35].starts_with("│  " + target_hint)) << rows[35];
    EXPECT_TRUE(rows[35].ends_with(" │")) << rows[35];
    // Wide enough now for the whole title, which a 100-column window cut.
    EXPECT_TRUE(rows[2].ends_with("    BETA - this writes to disks│")) << rows[2];
    // At 100 columns this reason is cut after "this p"; the wider window has room for the whole of
    // it.
    EXPECT_NE(s->screen().find("holds the running system or this program"), std::string::npos);
    s->resize(80, 24);
    // The 70 characters of the target hint still fit into the 77 cells of an 80-column window, so
    // it can be searched for in full.
    ASSERT_TRUE(s->wait_for("└" + repeat("─", 77) + "┘")) << s->screen();
    rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 25u) << s->screen();
    EXPECT_EQ(row_with(*s, target_hint), 23);
    press(*s, "q", "Press Enter to exit.");
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST(WizardInATerminal, AServerThatNeverAnswersCostsSixSecondsAndASharesImageCanBeChosen) {
    DemoMachine machine;
    auto s = machine.start();
    ASSERT_TRUE(s->wait_for(source_hint)) << s->screen();
    // Three steps from disk 0 pass disks 1 and 2 and end on the image row. Only the last position
    // is awaited.
    for (int i = 0; i < 3; ++i)
        s->send_keys({"Down"});
    ASSERT_TRUE(s->wait_for("│ > Use a disk image file...")) << s->screen();
    press(*s, "Enter", "│  Choose an image to copy FROM");
    press(*s, "End", "│ > [ Browse the network ]");
    // The field starts with the two backslashes of a network path already typed, so only the
    // server name is entered.
    press(*s, "Enter", "│  Path or UNC  \\\\_");
    s->send_keys({"asleep"});
    // Taken before Enter is sent, so the measured time cannot miss the start of the wait.
    const auto asked = std::chrono::steady_clock::now();
    s->send_keys({"Enter"});
    // While the server is silent, the hint row says what the console waits for.
    ASSERT_TRUE(s->wait_for("│  waiting for \\\\asleep (up to 6 s)", seconds(3))) << s->screen();
    ASSERT_TRUE(
        s->wait_for("│  \\\\asleep did not answer within 6s. This runs elevated", seconds(9)))
        << s->screen();
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The lower bound allows 100 ms below the six seconds, the upper one 1.5 s above them for
    // drawing and polling. The wait runs in real time even though host.json sets time_scale to 0.
    EXPECT_GE(waited, std::chrono::milliseconds(5900));
    EXPECT_LT(waited, std::chrono::milliseconds(7500));
    EXPECT_NE(s->screen().find("net use \\\\asleep\\<share> /user:<user>"), std::string::npos)
        << s->screen();

    // Still usable: the parent row leads back, and a server that answers lists its shares.
    press(*s, "Enter", "│ > C:\\ ");
    press(*s, "End", "│ > [ Browse the network ]");
    press(*s, "Enter", "│  Path or UNC  \\\\_");
    s->send_keys({"NAS\\"});
    // The name column is 25 cells wide: 7 for "backups" and 18 blanks.
    press(*s, "Enter", "│   backups" + std::string(18, ' ') + "Nightly images");
    // host.json marks this share as administrative, and such a share must not be offered.
    EXPECT_EQ(s->screen().find("ADMIN$"), std::string::npos) << s->screen();
    press(*s, "Down", "│ > backups ");
    press(*s, "Enter", "│  \\\\NAS\\backups");
    press(*s, "Down",
          "│ > old-pc.qcow2" + std::string(24, ' ') + "QCOW2" + std::string(10, ' ') +
              "64.0 MiB disk");
    press(*s, "Enter", target_hint);
    EXPECT_NE(s->screen().find("│  From   \\\\NAS\\backups\\old-pc.qcow2 "), std::string::npos)
        << s->screen();
    // Going back keeps the chosen image as the selected source, with its folder shown beneath.
    press(*s, "Escape", source_hint);
    EXPECT_NE(s->screen().find("│ > old-pc.qcow2 "), std::string::npos) << s->screen();
    EXPECT_NE(s->screen().find("│      in \\\\NAS\\backups "), std::string::npos) << s->screen();
    EXPECT_NE(s->screen().find("│      Enter to choose a different file "), std::string::npos);
    // The browser opens again in the share's folder.
    press(*s, "Enter", "│  Choose an image to copy FROM");
    EXPECT_NE(s->screen().find("│  \\\\NAS\\backups "), std::string::npos) << s->screen();
    press(*s, "Escape", source_hint);
    // No clone was started, so q ends the program with status 0 after the usual prompt.
    press(*s, "q", "Press Enter to exit.");
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
}

}  // namespace
}  // namespace kd
