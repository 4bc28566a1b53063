#include "cli/clone/hold_wait.h"

#include <algorithm>
#include <chrono>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "platform/sys.h"

namespace kd {

namespace {

// Ctrl+C sets a flag rather than signalling the input handle, so waits are cut into slices
// short enough for the flag to be seen promptly.
constexpr std::uint32_t slice_ms = 200;
constexpr std::uint16_t enter_key = 13;

}  // namespace

HoldWait wait_in_hold(std::uint32_t interval_ms) {
    sys::Host& host = sys::host();
    const sys::Handle input = host.std_handle(sys::StdHandle::Input);
    const bool console = host.get_console_mode(input).has_value();
    const auto started = std::chrono::steady_clock::now();
    // The time waited: what the clock shows, or what the waits that ran out asked for, whichever
    // is more (a machine whose waits pass faster than asked still counts them in full).
    std::uint64_t waited_out_ms = 0;
    for (;;) {
        if (cancel_requested()) return HoldWait::Cancelled;
        const auto real_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count());
        const std::uint64_t waited = std::max(real_ms, waited_out_ms);
        if (waited >= interval_ms) return HoldWait::Elapsed;
        const auto slice = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(slice_ms, interval_ms - waited));
        if (!console) {
            host.sleep_ms(slice);
            waited_out_ms += slice;
            continue;
        }
        auto pending = host.wait_for_console_input(input, slice);
        if (!pending) {
            host.sleep_ms(slice);  // the handle cannot be waited on: the flag is still watched
            waited_out_ms += slice;
            continue;
        }
        if (!*pending) {
            waited_out_ms += slice;
            continue;
        }
        auto count = host.pending_console_input(input);
        for (std::uint32_t i = 0; count && i < *count; ++i) {
            auto record = host.read_console_input(input);
            if (!record) break;
            if (record->kind == sys::InputRecord::Key && record->key_down &&
                record->virtual_key == enter_key)
                return HoldWait::Enter;
            if (record->kind == sys::InputRecord::WindowBufferSize) screen().reflow();
        }
    }
}

}  // namespace kd
