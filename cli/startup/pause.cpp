#include "cli/startup/pause.h"

#include <atomic>

#include <fmt/format.h>

#include "cli/console/console_io.h"
#include "cli/console/screen.h"
#include "cli/startup/std_streams.h"
#include "platform/sys.h"

namespace kd {
namespace {
std::atomic<bool> paused{false};
}

void pause_before_exit() {
    if (paused.exchange(true)) return;
    if (is_console(sys::StdHandle::Output) && is_console(sys::StdHandle::Input)) {
        say("");
        say("Press Enter to exit.");
        // In the framed view the answer is typed at the panel's text column.
        if (screen().frame_up()) write_console(fmt::format("\x1b[{}G", screen().panel_left() + 3));
        // Keys typed while the run was working must not answer a question asked after it.
        const sys::Handle input = sys::host().std_handle(sys::StdHandle::Input);
        (void)sys::host().flush_console_input(input);
        wait_for_line();
    }
    screen().end_run();
}

}  // namespace kd
