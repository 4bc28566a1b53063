/*
 * Switches the output console to escape sequences and UTF-8, and undoes it later. The old settings
 * are recorded only once the mode change has succeeded, so restore does nothing after a failed
 * prepare.
 */
#include "cli/startup/output_console.h"

namespace kd {

bool OutputConsole::prepare() {
    sys::Host& h = sys::host();
    const sys::Handle out = h.std_handle(sys::StdHandle::Output);
    if (out == sys::invalid_handle) return false;
    auto mode = h.get_console_mode(out);
    if (!mode) return false;
    if (!h.set_console_mode(out, *mode | sys::ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    handle_ = out;
    old_mode_ = *mode;
    // Read before the switch to UTF-8 below, or the original code page would be lost.
    old_code_page_ = h.console_output_cp();
    changed_ = true;
    (void)h.set_console_output_cp(sys::CP_UTF8);
    return true;
}

void OutputConsole::restore() {
    if (!changed_) return;
    sys::Host& h = sys::host();
    (void)h.set_console_mode(handle_, old_mode_);
    (void)h.set_console_output_cp(old_code_page_);
    changed_ = false;
}

}  // namespace kd
