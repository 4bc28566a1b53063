// Text read from an image file (descriptor values, file names, signatures), made safe to show on
// a terminal: it is displayed, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// `text` with every control character (U+0000 to U+001F, U+007F, and U+0080 to U+009F) and every
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) written as
// an escape ("\x1b", "\u009b", "\u202e") and every byte that is not part of well-formed UTF-8
// written as "\xNN", so that no escape sequence, line break, bell or reordering from outside
// reaches the console.
// Everything else is kept as it is.
std::string shown_text(std::string_view text);

}  // namespace kd
