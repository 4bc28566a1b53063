// Small facts and operations on the standard handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sys.h"

namespace kd {

// Whether a standard handle is a console (its console mode can be read).
bool is_console(sys::StdHandle which);
// Reads one line from standard input; its content and any error are ignored.
void wait_for_line();
// Reads one line from standard input without its line break (and a carriage return before it);
// nothing when reading fails or the input ends before any character.
std::optional<std::string> read_line();
// Writes raw text to standard output or error (escape sequences included), ignoring failures.
void write_raw(sys::StdHandle which, std::string_view text);

}  // namespace kd
