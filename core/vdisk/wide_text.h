// Wide (UTF-16) text from the virtual disk service, as the program's UTF-8.
#pragma once

#include <span>
#include <string>

namespace kd {

// The units up to the first NUL (or all of them), unpaired surrogates as U+FFFD.
std::string utf8_until_nul(std::span<const char16_t> units);

}  // namespace kd
