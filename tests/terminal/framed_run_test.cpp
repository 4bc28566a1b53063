// The framed run view in a real terminal (tmux), put up by the interactive hand-off: a whole
// clone with its result rows, and a clone stopped by Ctrl+C typed during the copy, with the
// window resized while it copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/clone_machine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

// The machine of test::BlankDiskMachine with a blank disk 2 of 16 GiB.
class FramedMachine : public test::BlankDiskMachine {
  public:
    FramedMachine() : BlankDiskMachine(std::uintmax_t{16} << 30) {}

    // The clone FROM -> d/NAME handed over to the run as the wizard hands over its choice, in a
    // terminal 100 x 40.
    std::unique_ptr<test::TmuxSession> hand_over(const std::string& from, const std::string& name) {
        return std::make_unique<test::TmuxSession>(
            std::vector<std::string>{KD_FRAMED_RUN, "clone", "--from", from, "--to",
                                     path("d/" + name)},
            std::map<std::string, std::string>{{"KORVADISK_HOST", host()}}, 100, 40);
    }
    // The program itself, started without a command: the interactive mode.
    std::unique_ptr<test::TmuxSession> interactive() {
        return std::make_unique<test::TmuxSession>(
            std::vector<std::string>{KD_PROGRAM},
            std::map<std::string, std::string>{{"KORVADISK_HOST", host()}}, 100, 40);
    }
};

using test::repeat;
using test::rows_of;

// Characters, not bytes: box drawing takes three bytes a cell.
std::size_t cells(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A row of the panel's text area in a 100-column terminal (panel_left 5, panel_width 89):
// the outer bar, four blanks, a box side, a blank, the text filled to 87 columns, a blank, a
// box side, two blanks, the outer bar.
std::string panel_row(std::string_view text) {
    return "│    │ " + std::string(text) + std::string(87 - cells(text), ' ') + " │  │";
}

// What a panel row holds after its box side, which blinks (a blank) while data moves.
std::string panel_text(const std::string& row) {
    const std::string_view margin = "│    ";
    if (!row.starts_with(margin)) return row;
    const std::string rest = row.substr(margin.size());
    return rest.substr(rest.starts_with("│") ? std::string_view("│ ").size() : 2);
}

// The header of a 100 x W terminal: top edge, banner, FROM, TO, separator.
void expect_header(const std::vector<std::string>& rows, int width, std::string_view from,
                   std::string_view to) {
    EXPECT_EQ(rows[1], "┌" + repeat("─", width - 3) + "┐");
    EXPECT_TRUE(rows[2].starts_with("│  Korvadisk ")) << rows[2];
    EXPECT_NE(rows[2].find("    BETA - this writes to disks "), std::string::npos) << rows[2];
    EXPECT_TRUE(rows[3].starts_with("│  FROM   " + std::string(from) + " ")) << rows[3];
    EXPECT_TRUE(rows[4].starts_with("│  TO     " + std::string(to) + " ")) << rows[4];
    for (int r : {2, 3, 4})
        EXPECT_TRUE(rows[r].ends_with(" │")) << rows[r];
    EXPECT_EQ(rows[5], "├" + repeat("─", width - 3) + "┤");
}

void expect_terminal_restored(const test::TmuxSession& s, int height) {
    EXPECT_EQ(s.pane_format("#{cursor_flag} #{alternate_on} #{scroll_region_upper} "
                            "#{scroll_region_lower}"),
              "1 0 0 " + std::to_string(height - 1));
}

TEST(FramedRunInATerminal, AWholeCloneEndsWithItsResultRowsAndWaitsForEnter) {
    FramedMachine machine;
    const std::string image = machine.path("d/sys.qcow2");
    auto s = machine.hand_over("disk:0", "sys.qcow2");
    ASSERT_TRUE(s->wait_for("Finished. Press Enter to exit.", std::chrono::seconds(120)))
        << s->screen();
    const std::vector<std::string> rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 41u) << s->screen();

    expect_header(rows, 100, "disk:0", image);
    EXPECT_EQ(rows[6], "│" + std::string(97, ' ') + "│");
    // The panel box, solid now that the run is done.
    EXPECT_EQ(rows[7], "│    ┌" + repeat("─", 89) + "┐  │");
    EXPECT_EQ(rows[38], "│    └" + repeat("─", 89) + "┘  │");
    // The result rows in the pinned block, then its separator.
    EXPECT_EQ(rows[8], panel_row("  Doing      finished"));
    EXPECT_EQ(rows[9], panel_row("  From       disk:0"));
    EXPECT_EQ(rows[10], panel_row("  To         " + image));
    EXPECT_TRUE(rows[11].starts_with("│    │   Result     written and verified")) << rows[11];
    EXPECT_TRUE(rows[12].starts_with("│    │   Time       started ")) << rows[12];
    EXPECT_NE(rows[12].find(", finished "), std::string::npos) << rows[12];
    EXPECT_EQ(rows[13], panel_row("  Log        written to the Korvadisk.exe folder"));
    EXPECT_EQ(rows[14], panel_row(repeat("─", 85)));
    // The log region ends with the run's last messages, every row inside the box.
    for (int r = 15; r <= 37; ++r)
        EXPECT_TRUE(rows[r].starts_with("│    │ ") && rows[r].ends_with(" │  │")) << r << rows[r];
    EXPECT_EQ(rows[34], panel_row("Log file written to the Korvadisk.exe folder."));
    EXPECT_EQ(rows[36], panel_row("Press Enter to exit."));
    EXPECT_EQ(rows[39], "│Finished. Press Enter to exit." + std::string(67, ' ') + "│");
    EXPECT_EQ(rows[40], "└" + repeat("─", 97) + "┘");
    EXPECT_TRUE(rows[32].starts_with("│    │   Took      ")) << rows[32];
    // Every escape sequence was understood by the terminal: none shows as text.
    EXPECT_EQ(s->transcript().find("\x1b"), std::string::npos);

    EXPECT_EQ(s->wait_exit(std::chrono::milliseconds(300)), -1);  // still waiting
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(machine.log()["outcome"], "completed");
    expect_terminal_restored(*s, 40);
}

TEST(FramedRunInATerminal, CtrlCDuringTheCopyAfterAResizeEndsStoppedByTheOperator) {
    FramedMachine machine;
    const std::string image = machine.path("d/blank.qcow2");
    auto s = machine.hand_over("disk:2", "blank.qcow2");
    // The pinned rows and the progress line are first drawn a second into the copy.
    ASSERT_TRUE(s->wait_for(" of 16.0 GiB  -  ", std::chrono::seconds(60))) << s->screen();
    std::vector<std::string> rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 41u) << s->screen();
    expect_header(rows, 100, "disk:2", image);
    // The box is dashed while data moves; its sides blink in the same rhythm, so only the
    // text between them is compared.
    EXPECT_NE(rows[7].find("─  ───  ───"), std::string::npos) << rows[7];
    const auto inside = [&](int r) { return panel_text(rows[r]); };
    EXPECT_TRUE(inside(8).starts_with("  Doing      copying data ")) << rows[8];
    EXPECT_TRUE(inside(9).starts_with("  From       disk:2 ")) << rows[9];
    EXPECT_TRUE(inside(10).starts_with("  To         " + image + " ")) << rows[10];
    EXPECT_NE(inside(11).find("% of 16.0 GiB   "), std::string::npos) << rows[11];
    EXPECT_TRUE(inside(12).starts_with("  Time       started ")) << rows[12];
    EXPECT_NE(inside(12).find(" elapsed"), std::string::npos) << rows[12];
    EXPECT_TRUE(inside(13).starts_with("  Then       verify: read the target back")) << rows[13];
    EXPECT_TRUE(rows[39].starts_with("│  write   ")) << rows[39];
    EXPECT_NE(rows[39].find("░"), std::string::npos) << rows[39];  // the bar, not yet full
    EXPECT_NE(rows[39].find(" of 16.0 GiB  -  "), std::string::npos) << rows[39];
    EXPECT_NE(s->screen().find(" Writing 16.0 GiB ..."), std::string::npos) << s->screen();

    // A wider and taller window: the whole view is rebuilt for it, the header included.
    s->resize(120, 45);
    ASSERT_TRUE(s->wait_for("┌" + repeat("─", 117) + "┐\n")) << s->screen();
    ASSERT_TRUE(s->wait_for(" of 16.0 GiB  -  ")) << s->screen();  // the next progress draw
    rows = rows_of(*s);
    ASSERT_EQ(rows.size(), 46u) << s->screen();
    expect_header(rows, 120, "disk:2", image);
    EXPECT_TRUE(panel_text(rows[8]).starts_with("  Doing      copying")) << rows[8];
    EXPECT_TRUE(rows[44].starts_with("│  write   ")) << rows[44];
    EXPECT_EQ(rows[45], "└" + repeat("─", 117) + "┘");

    s->send_keys({"C-c"});
    ASSERT_TRUE(s->wait_for("Did not finish. Press Enter to exit.", std::chrono::seconds(60)))
        << s->screen();
    rows = rows_of(*s);
    const auto wide_row = [](std::string_view text) {
        return "│    │ " + std::string(text) + std::string(107 - cells(text), ' ') + " │  │";
    };
    EXPECT_EQ(rows[8], wide_row("  Doing      stopped by operator"));
    EXPECT_EQ(rows[11], wide_row("  Result     stopped part-way; the target is incomplete"));
    EXPECT_NE(s->screen().find(wide_row("must not be booted.")), std::string::npos) << s->screen();
    // Every log row stays inside the box, also the one the copy was writing at the Ctrl+C.
    for (int r = 15; r <= 42; ++r)
        EXPECT_TRUE(rows[r].starts_with("│    │ ") && rows[r].ends_with(" │  │")) << r << rows[r];

    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 5);
    EXPECT_EQ(machine.log()["outcome"], "cancelled");
    expect_terminal_restored(*s, 45);
}

TEST(FramedRunInATerminal, TheInteractiveModeWithoutAChoiceLeavesTheConsoleAsFound) {
    FramedMachine machine;
    auto s = machine.interactive();
    ASSERT_TRUE(s->wait_for("H help   Q quit")) << s->screen();
    s->send_keys({"q"});
    ASSERT_TRUE(s->wait_for("Press Enter to exit.")) << s->screen();
    EXPECT_NE(s->screen().find("No changes were made.\n\nPress Enter to exit."), std::string::npos)
        << s->screen();
    EXPECT_EQ(s->pane_format("#{cursor_flag}"), "1");
    // Enter ends a line again: the wizard's key-by-key input is over.
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
    expect_terminal_restored(*s, 40);
}

}  // namespace
}  // namespace kd
