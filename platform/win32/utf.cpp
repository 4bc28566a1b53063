/*
 * Converts between UTF-8 and UTF-16 with the system converters, each time in two calls: the first
 * measures, the second fills a string of that size. Empty input and a failed measurement both give
 * an empty string.
 */
#include "platform/win32/utf.h"

#include <climits>

#include "platform/win32/windows_api.h"

namespace kd::win32 {

// Texts at the seam are messages, paths and arguments: far below INT_MAX units.

std::wstring widen(std::string_view utf8) {
    // The converter reports a zero length as an error, so empty text is settled first.
    if (utf8.empty()) return {};
    const int length = static_cast<int>(utf8.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (units <= 0) return {};
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), units);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int length = static_cast<int>(utf16.size());
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace kd::win32
