// Waiting in the cut-over hold: for Enter at the console, for Ctrl+C, or for the interval to
// pass.
#pragma once

#include <cstdint>

namespace kd {

enum class HoldWait { Enter, Cancelled, Elapsed };

// Waits up to `interval_ms` from now. Console input is read record by record: Enter (key down)
// ends the wait, a window-size record redraws the view, anything else is ignored. Without a
// console only the Ctrl+C flag is watched.
HoldWait wait_in_hold(std::uint32_t interval_ms);

}  // namespace kd
