// The console control handler of a run: any event asks the run to stop; a close, log-off or
// shut-down holds the process until the main routine has finished its clean-up.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/result.h"

namespace kd {

// How long a close, log-off or shut-down event holds, and how often it looks at `may_exit`.
struct ControlHold {
    std::chrono::milliseconds limit{4000};
    std::chrono::milliseconds poll{25};
};

// Sets `cancel_requested`. Ctrl+C and Ctrl+Break return at once; the other events poll
// `may_exit` until it is set or the hold's limit has passed since the event. Always handled.
bool handle_control_event(std::uint32_t event, ControlHold hold = {});

// The handler the system calls (on a thread of its own).
bool console_control_handler(std::uint32_t event);

// Registers `console_control_handler` with the console.
Result<void> install_control_handler();

}  // namespace kd
