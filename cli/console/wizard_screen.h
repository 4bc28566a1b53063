// Painting the wizard's full screens, and the screen flags the wizard keeps.
#pragma once

#include <string>
#include <vector>

#include "cli/console/console_io.h"

namespace kd {

// One wizard paint as a single buffer: ESC[2J only when `clear`, ESC[H, at most H lines each
// followed by ESC[K and separated by CR LF, then ESC[J.
std::string wizard_paint(const std::vector<std::string>& lines, ConsoleSize size, bool clear);

// Paints the lines produced for the measured size; the screen is cleared only when the size
// differs from the previous paint's (always on the first paint).
void paint_wizard_screen(const std::vector<std::string>& lines, ConsoleSize size);

// Whether the wizard hid the cursor (and must show it again).
bool wizard_cursor_hidden();
void set_wizard_cursor_hidden(bool hidden);

// Forgets the previous paint's size and the hidden cursor (a new wizard, or the crash report).
void clear_wizard_screen_flags();

}  // namespace kd
