// Process-wide console flags shared by start-up, the run and the console control handler.
#pragma once

#include <atomic>

namespace kd {

// Whether standard output took virtual-terminal processing at start-up (the framed view needs it).
bool vt_available();
void set_vt_available(bool available);

// Set once the main routine has returned and its clean-up is done; the control handler's hold
// waits for it.
bool may_exit();
void set_may_exit(bool value = true);

// Set by the console control handler on any event; the copy loops poll it to stop in order.
bool cancel_requested();
void set_cancel_requested(bool value = true);
// The flag itself, for loops that poll it without knowing the console.
const std::atomic<bool>* cancel_flag_address();

}  // namespace kd
