// The cut-over hold typed at a real terminal (tmux): the target is re-synchronised while the
// operator waits, Enter runs the final pass, Ctrl+C abandons the run before verification.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/busy_disk.h"
#include "tests/support/tmux_session.h"

namespace kd {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The hold's 30 seconds pass in a hundredth of that; the volume changes 1 MiB between every two
// shadow copies, so each pass converges at once.
std::unique_ptr<test::TmuxSession> hold_run(const test::BusyMachine& machine) {
    std::vector<std::string> args{KD_PROGRAM};
    for (const std::string& a : machine.clone_args({"--delta", "1", "--delta-hold"}))
        args.push_back(a);
    return std::make_unique<test::TmuxSession>(
        args, std::map<std::string, std::string>{{"KORVADISK_HOST", machine.host()}}, 110, 50);
}

TEST(CutOverHold, ResynchronisesUntilEnterThenRunsTheFinalPassAndVerifies) {
    const testing::BusyDisk busy = testing::busy_disk();
    test::BusyMachine machine(test::BusyMachine::writes_text(busy, "[1048576]"), "", "0.01");
    auto s = hold_run(machine);
    ASSERT_TRUE(s->wait_for("Cut-over hold. The target is re-synchronised every 30 s until Enter "
                            "is pressed.",
                            std::chrono::seconds(120)))
        << s->screen();
    // Two re-synchronisations: three "Synchronised as of" lines with a pass between each.
    for (int i = 0; i < 600 && occurrences(s->transcript(), "Synchronised as of ") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string before = s->transcript();
    ASSERT_GE(occurrences(before, "Synchronised as of "), 3u) << before;
    EXPECT_NE(before.find("  pass 2: "), std::string::npos) << before;
    EXPECT_NE(before.find(". Press Enter for the final pass; Ctrl+C aborts."), std::string::npos);
    s->send_keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Press Enter to exit.", std::chrono::seconds(120))) << s->screen();
    const std::string all = s->transcript();
    const std::size_t cut = all.find("Cut-over: final pass from a snapshot taken now.");
    ASSERT_NE(cut, std::string::npos) << all;
    const std::size_t complete = all.find("  final pass complete.", cut);
    EXPECT_NE(complete, std::string::npos) << all;
    EXPECT_NE(all.find("verified", complete), std::string::npos) << all;
    s->send_keys({"Enter"});
    EXPECT_EQ(s->wait_exit(std::chrono::seconds(20)), 0);
    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    EXPECT_TRUE(log["cutover_local"].is_string());
    EXPECT_GE(log["delta_passes"].size(), 3u);
    EXPECT_TRUE(machine.left_behind().empty());
}

TEST(CutOverHold, CtrlCWhileHoldingKeepsTheLastPassAndSkipsVerification) {
    const testing::BusyDisk busy = testing::busy_disk();
    // The hold waits its full 30 seconds here, so Ctrl+C lands while it waits.
    test::BusyMachine machine(test::BusyMachine::writes_text(busy, "[1048576]"), "", "1");
    auto s = hold_run(machine);
    ASSERT_TRUE(s->wait_for("Press Enter for the final pass; Ctrl+C aborts.",
                            std::chrono::seconds(120)))
        << s->screen();
    s->send_keys({"C-c"});
    ASSERT_TRUE(s->wait_for("Stopped by operator during cut-over hold.", std::chrono::seconds(20)))
        << s->screen();
    const std::string all = s->transcript();
    EXPECT_NE(all.find("The target reflects the last completed pass. The live-region pass\n"
                       "and verification did not run."),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("Live-region pass:"), std::string::npos) << all;
    s->send_keys({"Enter"});
    s->wait_exit(std::chrono::seconds(20));
    EXPECT_EQ(machine.log()["outcome"], "cancelled-in-hold");
    // The record holds the passes the target reflects, though the run ended inside Delta Sync.
    EXPECT_FALSE(machine.log()["delta_passes"].empty()) << machine.log().dump();
    EXPECT_TRUE(machine.left_behind().empty());
}

}  // namespace
}  // namespace kd
