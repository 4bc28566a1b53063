// The process-wide side of the emulated console: the console control handlers and the POSIX
// signals that stand for console control events, the window-resize notice, and the terminal
// settings that raw input changes and that are put back at exit and on fatal signals.
#pragma once

#include <cstdint>

#include "platform/sys.h"

namespace kd::emulated {

// The status a process ends with when a console control event ends it: the low eight bits of
// STATUS_CONTROL_C_EXIT (0xC000013A), which is what a POSIX parent sees of the Windows exit code.
inline constexpr int control_exit_status = 0x3A;

// SetConsoleCtrlHandler. Once a handler is registered (or raw input is on), SIGINT arrives as
// CTRL_C_EVENT, SIGHUP as CTRL_CLOSE_EVENT and SIGTERM as CTRL_SHUTDOWN_EVENT, each delivered
// on a thread of its own to the handlers, newest first. When none returns true the process
// ends with `control_exit_status`; after a close, log-off or shut-down event it ends that way
// once the handlers have returned, as Windows ends it.
Result<void> set_console_ctrl_handler(sys::CtrlHandler handler, bool add);
// Delivers a control event as if the console had raised it (Ctrl+C read as input).
void raise_console_event(std::uint32_t event);
// The same, returning once the handlers have run (on a thread of their own, as always).
void deliver_console_event(std::uint32_t event);

// Starts watching SIGWINCH. Returns a descriptor that becomes readable after a resize.
int watch_window_size();
// Drains the resize notices; true when there was at least one.
bool take_window_size_change();

// Sets the terminal on standard input to the console input mode: line input, echo and
// processed input switch canonical mode, echo and signal keys. The terminal's own settings
// come back when all three are on, at exit and on a fatal signal.
Result<void> apply_input_mode(std::uint32_t mode);

}  // namespace kd::emulated
