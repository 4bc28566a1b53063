/*
 * Keeps three process-wide flags as atomics behind plain getters and setters, so the control
 * handler's thread and the main routine can share them without a lock.
 */
#include "cli/console/console_flags.h"

#include <atomic>

namespace kd {
namespace {

std::atomic<bool> vt_flag{false};
std::atomic<bool> may_exit_flag{false};
std::atomic<bool> cancel_flag{false};

}  // namespace

bool vt_available() {
    return vt_flag.load();
}
void set_vt_available(bool available) {
    vt_flag.store(available);
}
bool may_exit() {
    return may_exit_flag.load();
}
void set_may_exit(bool value) {
    may_exit_flag.store(value);
}
bool cancel_requested() {
    return cancel_flag.load();
}
void set_cancel_requested(bool value) {
    cancel_flag.store(value);
}
// The flag has static storage, so a loop may keep this pointer for as long as it runs.
const std::atomic<bool>* cancel_flag_address() {
    return &cancel_flag;
}

}  // namespace kd
