/*
 * Follows the wizard's console guard through its endings: quitting, hand-over to a run, a failed
 * start and a crash report. Each test reads the modes and writes recorded by a test console, whose
 * modes start as 0x1F7 for input and 0x3 for output. Inner scopes end the guard early, so its
 * destructor's effects can be checked afterwards.
 */
#include "cli/console/interactive_console.h"

#include <gtest/gtest.h>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/console/wizard_screen.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

using sys::StdHandle;

TEST(InteractiveConsole, ModeArithmetic) {
    struct Case {
        std::uint32_t found, input;
    };
    // The low four bits become processed + window input; virtual-terminal input (0x200) goes,
    // or arrows would arrive as escape text; every other bit stays.
    for (const Case c : {Case{0x1F7, 0x1F9}, Case{0x0, 0x9}, Case{0xF, 0x9}, Case{0x2F6, 0xF9},
                         Case{0x87, 0x89}}) {
        // For 0x2F6, clearing the low four bits and 0x200 leaves 0xF0, and adding 0x1 and 0x8
        // gives 0xF9.
        EXPECT_EQ(wizard_input_mode(c.found), c.input) << std::hex << c.found;
    }
    EXPECT_EQ(wizard_output_mode(0x3), 0x7u);
    EXPECT_EQ(wizard_output_mode(0x7), 0x7u);
}

TEST(InteractiveConsole, QuittingPutsTheConsoleBack) {
    test::ScopedTestConsole console(80, 25);
    set_vt_available(true);
    // Begins a run first, so that the checks after the scope concern a screen that has been in
    // use.
    screen().begin_run({"H"});
    {
        auto guard = InteractiveConsole::enter();
        ASSERT_TRUE(guard);
        EXPECT_EQ(console->mode(StdHandle::Input), 0x1F9u);
        EXPECT_EQ(console->mode(StdHandle::Output), 0x7u);
        EXPECT_EQ(console->writes().back(), "\x1b[2J\x1b[H\x1b[?25l");
        EXPECT_FALSE(console->cursor_visible());
        // Drops the opening write, so what is recorded after the scope comes from the destructor
        // alone.
        console->clear_writes();
    }
    EXPECT_EQ(console->writes(), std::vector<std::string>{"\x1b[?25h\x1b[2J\x1b[H"});
    EXPECT_TRUE(console->cursor_visible());
    EXPECT_EQ(console->mode(StdHandle::Input), 0x1F7u);
    EXPECT_EQ(console->mode(StdHandle::Output), 0x3u);
    EXPECT_FALSE(screen().frame_up());
    EXPECT_EQ(screen().layout().panel_top, 0);
    // The flag is process-wide and would carry over into later tests.
    set_vt_available(false);
}

TEST(InteractiveConsole, HandOverToARunReleasesEarly) {
    test::ScopedTestConsole console(80, 25);
    {
        auto guard = InteractiveConsole::enter();
        ASSERT_TRUE(guard);
        // Changes the output mode behind the guard's back. The hand-over must add VT processing to
        // this value, 0x1 + 0x4 = 0x5, and not to the mode it found at the start.
        ASSERT_TRUE(sys::host().set_console_mode(sys::host().std_handle(StdHandle::Output), 0x1));
        console->clear_writes();
        guard->release_for_run();
        EXPECT_EQ(console->writes(), std::vector<std::string>{"\x1b[?25h\x1b[2J\x1b[H"});
        EXPECT_EQ(console->mode(StdHandle::Input), 0x1F7u);
        EXPECT_EQ(console->mode(StdHandle::Output), 0x5u);  // VT again on the current mode
        EXPECT_FALSE(wizard_cursor_hidden());
        console->clear_writes();
    }
    EXPECT_TRUE(console->writes().empty());  // released: the end does nothing more
    EXPECT_EQ(console->mode(StdHandle::Output), 0x5u);
}

TEST(InteractiveConsole, DoesNotStartWhenTheInputModeCannotBeSet) {
    test::ScopedTestConsole console(80, 25);
    // The output mode is set before the input mode, so this failure comes when the output has
    // already changed and has to be undone. The screen is cleared only after both modes are set,
    // hence no writes.
    console->fail_set_mode(StdHandle::Input, true);
    EXPECT_FALSE(InteractiveConsole::enter());
    EXPECT_EQ(console->mode(StdHandle::Output), 0x3u);  // put back
    EXPECT_EQ(console->mode(StdHandle::Input), 0x1F7u);
    EXPECT_TRUE(console->writes().empty());

    // Lifted first, so the second refusal comes from the missing console and not from this
    // setting.
    console->fail_set_mode(StdHandle::Input, false);
    console->set_console(false);  // redirected: no console modes at all
    EXPECT_FALSE(InteractiveConsole::enter());
}

TEST(InteractiveConsole, CrashResetLeavesTheCursorAlone) {
    test::ScopedTestConsole console(80, 25);
    {
        auto guard = InteractiveConsole::enter();
        ASSERT_TRUE(guard);
        // The destructor writes only while the wizard's cursor counts as hidden. After this call
        // it skips the write but still restores the modes.
        mark_console_reset();  // the crash report writes its own reset
        console->clear_writes();
    }
    EXPECT_TRUE(console->writes().empty());
    EXPECT_EQ(console->mode(StdHandle::Input), 0x1F7u);
}

}  // namespace
}  // namespace kd
