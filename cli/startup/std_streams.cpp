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
        auto n = h.read_file(in, c);
        if (!n || *n == 0 || c[0] == std::byte{'\n'}) return;
    }
}

void write_raw(sys::StdHandle which, std::string_view text) {
    sys::Host& h = sys::host();
    (void)h.write_text(h.std_handle(which), text);
}

}  // namespace kd
