#include "cli/console/control_handler.h"

#include <thread>

#include "cli/console/console_flags.h"
#include "platform/sys.h"

namespace kd {

bool handle_control_event(std::uint32_t event, ControlHold hold) {
    const auto started = std::chrono::steady_clock::now();
    set_cancel_requested(true);
    if (event == sys::CTRL_C_EVENT || event == sys::CTRL_BREAK_EVENT) return true;
    // The system ends the process when the handler returns: give the main routine time to
    // stop the copy and restore the disks.
    while (!may_exit() && std::chrono::steady_clock::now() - started < hold.limit)
        std::this_thread::sleep_for(hold.poll);
    return true;
}

bool console_control_handler(std::uint32_t event) {
    return handle_control_event(event);
}

Result<void> install_control_handler() {
    return sys::host().set_console_ctrl_handler(&console_control_handler, true);
}

}  // namespace kd
