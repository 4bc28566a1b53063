// A UTF-8 path as the wide-character file API wants it.
#pragma once

#include <string>
#include <string_view>

namespace kd::win32 {

// Widens the path; a long one is made absolute and given the literal \\?\ (or \\?\UNC\) form,
// device and literal paths pass unchanged. A path the system cannot make absolute is passed
// as written, so that the call itself reports what is wrong with it.
std::wstring api_path(std::string_view utf8);

}  // namespace kd::win32
