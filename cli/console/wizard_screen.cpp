/*
 * Paints a full screen of lines as one write from the top left corner, erasing everything first
 * only when the size differs from the previous paint, and holds the cursor flag that callers set
 * and read.
 */
#include "cli/console/wizard_screen.h"

#include <algorithm>
#include <atomic>

namespace kd {
namespace {

std::atomic<bool> cursor_hidden{false};
// The size of the previous paint; 0 × 0 before the first.
std::atomic<int> painted_width{0};
std::atomic<int> painted_height{0};

}  // namespace

std::string wizard_paint(const std::vector<std::string>& lines, ConsoleSize size, bool clear) {
    std::string out = clear ? "\x1b[2J\x1b[H" : "\x1b[H";
    const std::size_t count =
        std::min(lines.size(), static_cast<std::size_t>(std::max(0, size.height)));
    for (std::size_t i = 0; i < count; ++i) {
        // The break goes between rows, not after the last, which would scroll a full screen up by
        // one.
        if (i > 0) out += "\r\n";
        out += lines[i];
        out += "\x1b[K";
    }
    out += "\x1b[J";
    return out;
}

void paint_wizard_screen(const std::vector<std::string>& lines, ConsoleSize size) {
    const int was_width = painted_width.exchange(size.width);
    const int was_height = painted_height.exchange(size.height);
    const bool changed = was_width != size.width || was_height != size.height;
    write_console(wizard_paint(lines, size, changed));
}

bool wizard_cursor_hidden() {
    return cursor_hidden.load();
}
void set_wizard_cursor_hidden(bool hidden) {
    cursor_hidden.store(hidden);
}

void clear_wizard_screen_flags() {
    cursor_hidden.store(false);
    // A stored size of 0 × 0 makes the next paint at a real size clear the screen.
    painted_width.store(0);
    painted_height.store(0);
}

}  // namespace kd
