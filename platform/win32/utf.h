// UTF-8 inside the program, UTF-16 at the Windows API: the conversions at the seam.
#pragma once

#include <string>
#include <string_view>

namespace kd::win32 {

// Invalid UTF-8 becomes U+FFFD, as the system converter does.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates (possible in Windows names and arguments) become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace kd::win32
