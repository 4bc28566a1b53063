// Case-insensitive comparison of paths the way Windows compares volume and mount paths.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// `text` with every upper-case letter of the Latin, Greek, Cyrillic and Armenian blocks and the
// full-width Latin letters mapped to lower case (the letters that occur in real path names);
// anything else, invalid UTF-8 included, is kept as it is.
std::string lower_case(std::string_view text);

}  // namespace kd
