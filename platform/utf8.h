// UTF-8 encoding of one code point, shared by every layer that builds text from code points
// (console cells, GPT names, emulated screens).
#pragma once

#include <string>

namespace kd {

// Appends `c` as one to four bytes; the caller passes a code point of at most U+10FFFF.
void append_utf8(std::string& out, char32_t c);

}  // namespace kd
