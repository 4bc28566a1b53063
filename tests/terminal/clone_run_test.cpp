// `clone` typed at a real terminal (tmux): what the operator sees of a whole run, with the
// progress line rewritten in place, and a run stopped by Ctrl+C typed during the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/support/clone_machine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

// The machine of test::BlankDiskMachine with a blank disk 2 of 4 GiB.
class TerminalMachine : public test::BlankDiskMachine {
  public:
    TerminalMachine() : BlankDiskMachine(std::uintmax_t{4} << 30) {}

    // `clone --from FROM --to d/NAME` started in a terminal tall enough for the progress lines.
    std::unique_ptr<test::TmuxSession> clone(const std::string& from, const std::string& name) {
        return std::make_unique<test::TmuxSession>(
            std::vector<std::string>{KD_PROGRAM, "clone", "--from", from, "--to",
                                     path("d/" + name)},
            std::map<std::string, std::string>{{"KORVADISK_HOST", host()}}, 100, 40);
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The index of the first line that starts with `prefix`, or the line count.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view prefix) {
    const auto it =
        std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    return static_cast<std::size_t>(it - lines.begin());
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
}

// After the program has ended, the terminal is as a shell expects it: cursor shown, main
// screen, the whole screen scrolling.
void expect_terminal_restored(const test::TmuxSession& s) {
    EXPECT_EQ(s.pane_format("#{cursor_flag} #{alternate_on} #{scroll_region_upper} "
                            "#{scroll_region_lower} #{pane_height}"),
              "1 0 0 39 40");
}

TEST(CloneInATerminal, AWholeRunRewritesEachStagesLineInPlaceAndWaitsForEnter) {
    TerminalMachine machine;
    auto s = machine.clone("disk:0", "sys.qcow2");
    ASSERT_TRUE(s->wait_for("Press Enter to exit.", std::chrono::seconds(120))) << s->screen();
    const std::string all = s->transcript();
    const std::vector<std::string> lines = lines_of(all);

    // Each stage leaves one finished line, however often it was redrawn, and the lines after
    // it start on their own rows.
    for (const std::string_view stage : {"  write   ", "  live    ", "  verify  "}) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(count_lines(lines, stage), 1u) << all;
        const std::size_t at = find_line(lines, stage);
        ASSERT_LT(at + 1, lines.size());
        EXPECT_NE(lines[at].find("100.0%"), std::string::npos) << lines[at];
        EXPECT_EQ(lines[at].find(" left"), std::string::npos) << lines[at];
    }
    // The copy covers what the plan copies (the used clusters of the snapshotted volume, the
    // rest whole), all of it by the end.
    const std::string write_line = lines[find_line(lines, "  write   ")];
    EXPECT_TRUE(std::regex_search(write_line, std::regex(R"(100\.0%  (\S+ \S+) of \1  -  )")))
        << write_line;
    EXPECT_TRUE(lines[find_line(lines, "  write   ") + 1].starts_with("  wrote ")) << all;
    EXPECT_TRUE(lines[find_line(lines, "  verify  ") + 1].starts_with("  verified ")) << all;

    // The run's end: the layout check, the image closed, the times, the log, the question.
    const std::string image = machine.path("d/sys.qcow2");
    for (const std::string& expected :
         {std::string("Layout check passed: partition table, backup table and each partition's"),
          image + " is written and closed.", std::string("  Started   "),
          std::string("  Finished  "), std::string("  Took      "),
          std::string("Log file written to the Korvadisk.exe folder.")})
        EXPECT_LT(find_line(lines, expected), lines.size()) << expected << "\n" << all;
    // Every escape sequence was understood by the terminal: none shows as text.
    for (const std::string_view leftover : {"[0m", "[K", "[92m", "[1m", "\x1b"})
        EXPECT_EQ(all.find(leftover), std::string::npos) << leftover;
    // The question is the last thing on the screen, after an empty line.
    std::vector<std::string> screen = lines_of(s->screen());
    while (!screen.empty() && screen.back().empty())
        screen.pop_back();
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen.back(), "Press Enter to exit.");
    EXPECT_EQ(screen[screen.size() - 2], "");

    EXPECT_EQ(s->wait_exit(std::chrono::milliseconds(300)), -1);  // still waiting
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(machine.log()["outcome"], "completed");
    expect_terminal_restored(*s);
}

TEST(CloneInATerminal, CtrlCTypedDuringTheCopyStopsTheRunWithTheTargetMarkedIncomplete) {
    TerminalMachine machine;
    auto s = machine.clone("disk:2", "blank.qcow2");
    // The progress line is first drawn a second into the copy: Ctrl+C lands in the middle of it.
    ASSERT_TRUE(s->wait_for("  write   ", std::chrono::seconds(60))) << s->screen();
    s->send_keys({"C-c"});
    ASSERT_TRUE(s->wait_for("Press Enter to exit.", std::chrono::seconds(60))) << s->screen();

    const std::vector<std::string> lines = lines_of(s->transcript());
    const std::size_t progress = find_line(lines, "  write   ");
    ASSERT_LT(progress + 4, lines.size()) << s->transcript();
    EXPECT_EQ(count_lines(lines, "  write   "), 1u);
    EXPECT_EQ(lines[progress].find("100.0%"), std::string::npos) << lines[progress];
    // The unfinished line is ended, then an empty line and the operator's stop.
    EXPECT_EQ(lines[progress + 1], "");
    EXPECT_TRUE(lines[progress + 2].starts_with("Stopped by operator after "))
        << lines[progress + 2];
    EXPECT_EQ(lines[progress + 3],
              "The target holds an incomplete copy. It is not a smaller clone and");
    EXPECT_EQ(lines[progress + 4], "must not be booted.");
    EXPECT_EQ(find_line(lines, "  wrote "), lines.size()) << "no write summary after a stop";
    EXPECT_EQ(find_line(lines, "Layout check"), lines.size());

    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(), 5);
    const nlohmann::json log = machine.log();
    EXPECT_EQ(log["outcome"], "cancelled");
    ASSERT_TRUE(log["cancelled_at"].is_number()) << log.dump(2);
    EXPECT_LT(log["cancelled_at"].get<std::uint64_t>(), std::uint64_t{4} << 30);
    expect_terminal_restored(*s);
}

}  // namespace
}  // namespace kd
