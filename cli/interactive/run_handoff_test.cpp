/*
 * Checks the run view's header text exactly, escape sequences included, and then the whole
 * handover against a test console. The handover test supplies its own clone function, so no disk
 * is touched, and it reads the results from the console's rows and trace lines.
 */
#include "cli/interactive/run_handoff.h"

#include <gtest/gtest.h>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/console/text.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

TEST(RunHandoff, HeaderLinesAreExactlyAsWideAsTheConsoleAllows) {
    const auto lines = run_view_header("Korvadisk v0.99.4.153-gabcdef0", "2026-12-01 10:00 UTC",
                                       "disk:0", "D:\\images\\pc.vhdx", 80);
    ASSERT_EQ(lines.size(), 5u);
    // The visible width is 80 - 1; the escape sequences take no columns.
    for (const auto& l : lines) EXPECT_EQ(visible_width(l), 79u) << l;
    // The edge has 80 - 3 = 77 line characters, appended in a loop because each one is several
    // bytes.
    EXPECT_EQ(lines[0], "\x1b[92m┌" + [] { std::string s; for (int i = 0; i < 77; ++i) s += "─"; return s; }() +
                            "┐\x1b[0m");
    EXPECT_EQ(lines[1], "\x1b[92m│\x1b[0m\x1b[7m" +
                            pad_to("  Korvadisk v0.99.4.153-gabcdef0  build 2026-12-01 10:00 UTC    "
                                   "BETA - this writes to disks", 77) +
                            "\x1b[0m\x1b[92m│\x1b[0m");
    EXPECT_EQ(lines[2], "\x1b[92m│\x1b[0m\x1b[92m" + pad_to("  FROM   disk:0", 77) + "\x1b[0m\x1b[92m│\x1b[0m");
    EXPECT_EQ(lines[3], "\x1b[92m│\x1b[0m\x1b[91m" + pad_to("  TO     D:\\images\\pc.vhdx", 77) +
                            "\x1b[0m\x1b[92m│\x1b[0m");
    EXPECT_TRUE(lines[4].starts_with("\x1b[92m├─"));
    EXPECT_TRUE(lines[4].ends_with("─┤\x1b[0m"));

    // Without a build date, and cut to a narrow console.
    const auto narrow = run_view_header("Korvadisk v1", "", "disk:0", "disk:1", 50);
    // 50 columns leave 47 inside the borders, and an empty date drops the whole "build" part.
    EXPECT_EQ(narrow[1], "\x1b[92m│\x1b[0m\x1b[7m" +
                             pad_to("  Korvadisk v1    BETA - this writes to disks", 47) +
                             "\x1b[0m\x1b[92m│\x1b[0m");
}

TEST(RunHandoff, TracesTheChoiceAndPutsTheFrameUp) {
    auto owned = std::make_unique<test::TestConsoleHost>(100, 40);
    // The reference is taken before ownership moves to the scope; the host object itself stays
    // where it is.
    test::TestConsoleHost& host = *owned;
    sys::ScopedHost scope(std::move(owned));
    set_vt_available(true);

    CloneRequest r;
    r.source = "disk:0";
    r.target = "disk:2";
    r.delta_passes = 5;
    r.hold = true;
    int seen_status = hand_over_to_run(r, /*start_trace_now=*/true, [&](const CloneRequest& got) {
        EXPECT_EQ(got.target, "disk:2");
        return 3;
    });
    EXPECT_EQ(seen_status, 3);
    EXPECT_TRUE(screen().frame_up());
    // The header starts on row 1 with the top edge, then the banner, so FROM is on row 3.
    EXPECT_NE(host.row(3).find("FROM   disk:0"), std::string::npos) << host.row(3);

    const auto lines = host.trace_lines();
    // The request above leaves verify, read_back and online_after alone, so their values here are
    // its defaults.
    const std::vector<std::string> expected_tail = {
        "choice from=disk:0 to=disk:2 verify=true read_back=false delta=5 hold=true online_after=false",
        "handing over to the run: rich=true console 100x40",
    };
    // Starting the trace may write lines of its own first, so the choice line is searched for.
    auto it = std::find(lines.begin(), lines.end(), expected_tail[0]);
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(*(it + 1), expected_tail[1]);
    EXPECT_EQ(lines.back(), "frame up: framed=true");
    // The frame and the terminal flag are shared state and are put back for later tests.
    screen().end_run();
    set_vt_available(false);
}

}  // namespace
}  // namespace kd
