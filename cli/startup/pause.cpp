#include "cli/startup/pause.h"

#include <atomic>

#include "cli/startup/std_streams.h"

namespace kd {
namespace {
std::atomic<bool> paused{false};
}

void pause_before_exit() {
    if (paused.exchange(true)) return;
    if (is_console(sys::StdHandle::Output) && is_console(sys::StdHandle::Input)) {
        write_raw(sys::StdHandle::Output, "\nPress Enter to exit.\n");
        wait_for_line();
    }
}

}  // namespace kd
