/*
 * Wraps the host's standard handles for console checks, line input and raw output. Both readers
 * take one byte per call, so nothing after the line break is consumed and lost to a later read.
 */
#include "cli/startup/std_streams.h"

#include <array>

namespace kd {

bool is_console(sys::StdHandle which) {
    sys::Host& h = sys::host();
    const sys::Handle handle = h.std_handle(which);
    if (handle == sys::invalid_handle) return false;
    return h.get_console_mode(handle).has_value();
}

void wait_for_line() {
    sys::Host& h = sys::host();
    const sys::Handle in = h.std_handle(sys::StdHandle::Input);
    if (in == sys::invalid_handle) return;
    std::array<std::byte, 1> c{};
    for (;;) {
        // An error or the end of input also ends the wait, so a closed input cannot hang the
        // program.
        auto n = h.read_file(in, c);
        if (!n || *n == 0 || c[0] == std::byte{'\n'}) return;
    }
}

std::optional<std::string> read_line() {
    sys::Host& h = sys::host();
    const sys::Handle in = h.std_handle(sys::StdHandle::Input);
    if (in == sys::invalid_handle) return std::nullopt;
    std::string line;
    std::array<std::byte, 1> c{};
    for (;;) {
        auto n = h.read_file(in, c);
        if (!n) return std::nullopt;
        if (*n == 0) {
            // Input ending after "abc" still returns "abc"; an empty line returns an empty string,
            // not nullopt.
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c[0] == std::byte{'\n'}) break;
        line += static_cast<char>(c[0]);
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

void write_raw(sys::StdHandle which, std::string_view text) {
    sys::Host& h = sys::host();
    (void)h.write_text(h.std_handle(which), text);
}

}  // namespace kd
