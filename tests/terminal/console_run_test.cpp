// The executable in a real terminal: it waits once for Enter before its window could close.
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"

namespace kd {
namespace {

// `fields` is pasted unescaped behind the first property, so it must be empty or start with a
// comma: `, "elevated": false` gives {"executable_path": "Korvadisk", "elevated": false}. The
// tests build the Machine before the session, so the session is destroyed first, while `dir` still
// exists.
struct Machine {
    test::TempFolder dir;
    std::string file;
    explicit Machine(const std::string& fields) {
        file = (dir / "host.json").string();
        test::write_file_text(file, "{\"executable_path\": \"Korvadisk\"" + fields + "}");
    }
};

TEST(ConsoleRun, WaitsForEnterAfterTheInteractiveModeEnds) {
    Machine m("");
    test::TmuxSession s({KD_PROGRAM}, {{"KORVADISK_HOST", m.file}});
    ASSERT_TRUE(s.wait_for("Press Enter to exit.")) << s.screen();
    const std::string screen = s.screen();
    EXPECT_NE(screen.find("BETA - writes to disks."), std::string::npos);
    EXPECT_NE(screen.find("No changes were made.\n\nPress Enter to exit."), std::string::npos) << screen;
    EXPECT_EQ(s.wait_exit(std::chrono::milliseconds(300)), -1);  // still waiting
    s.send_keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
}

// Being refused is an ordinary end with status 4, and the prompt must still come, or the error
// would vanish with the window.
TEST(ConsoleRun, NotElevatedStillWaitsInAConsole) {
    Machine m(", \"elevated\": false");
    test::TmuxSession s({KD_PROGRAM, "list"}, {{"KORVADISK_HOST", m.file}});
    ASSERT_TRUE(s.wait_for("Press Enter to exit.")) << s.screen();
    EXPECT_NE(s.screen().find("error: Korvadisk must be run as Administrator."), std::string::npos);
    s.send_keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 4);
}

// The fault is requested through the host file. The crash prompt says "close" where a normal end
// says "exit", so this wait cannot match an ordinary finish.
TEST(ConsoleRun, CrashReportAsksBeforeClosing) {
    Machine m(", \"inject_fault\": \"main\"");
    test::TmuxSession s({KD_PROGRAM, "list"}, {{"KORVADISK_HOST", m.file}});
    ASSERT_TRUE(s.wait_for("Press Enter to close.")) << s.screen();
    EXPECT_NE(s.screen().find("Korvadisk stopped unexpectedly. This is a bug - please report it."),
              std::string::npos);
    s.send_keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 101);
}

}  // namespace
}  // namespace kd
