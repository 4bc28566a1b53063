// UTF-8 validity, for names and texts read from image files.
#pragma once

#include <string_view>

namespace kd {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kd
