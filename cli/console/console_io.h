// Measuring the console window and writing to standard output.
#pragma once

#include <string_view>

#include "platform/sys.h"

namespace kd {

struct ConsoleSize {
    int width = 80;
    int height = 25;
    bool operator==(const ConsoleSize&) const = default;
};

// The window of a console output handle: a width below 41 counts as 40, a height below 11 as
// 10; a missing handle or a failed call gives 80 × 25.
ConsoleSize measure_console(sys::Handle output);
// The same for standard output.
ConsoleSize measure_console();
int console_width();
int console_height();

// Writes one drawing to standard output in one write; a failed write is ignored.
void write_console(std::string_view text);

}  // namespace kd
