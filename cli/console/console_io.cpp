/*
 * Turns the console window's rectangle into a size with a lower bound and a fallback, and sends
 * text to standard output through the host.
 */
#include "cli/console/console_io.h"

#include <algorithm>

namespace kd {

ConsoleSize measure_console(sys::Handle output) {
    if (output == sys::invalid_handle) return {};
    auto info = sys::host().screen_buffer_info(output);
    if (!info) return {};
    // The window's edges are inclusive: columns 0 to 79 make 79 - 0 + 1 = 80.
    const int width = info->window.right - info->window.left + 1;
    const int height = info->window.bottom - info->window.top + 1;
    return {width < 41 ? 40 : width, height < 11 ? 10 : height};
}

ConsoleSize measure_console() {
    return measure_console(sys::host().std_handle(sys::StdHandle::Output));
}

int console_width() {
    return measure_console().width;
}
int console_height() {
    return measure_console().height;
}

void write_console(std::string_view text) {
    sys::Host& h = sys::host();
    (void)h.write_text(h.std_handle(sys::StdHandle::Output), text);
}

}  // namespace kd
