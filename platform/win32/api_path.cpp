/*
 * Widens a UTF-8 path and measures its absolute form, so that the length limit is judged on the
 * full path and not on the text as given.
 */
#include "platform/win32/api_path.h"

#include "platform/win32/long_path.h"
#include "platform/win32/utf.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {

std::wstring api_path(std::string_view utf8) {
    std::wstring path = widen(utf8);
    if (path.empty() || is_literal_or_device_path<wchar_t>(path)) return path;

    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(full.size());
        const DWORD length = ::GetFullPathNameW(path.c_str(), capacity, full.data(), nullptr);
        if (length == 0) return path;
        // On success the length leaves out the terminator, so it is below the capacity.
        if (length < capacity) {
            full.resize(length);
            break;
        }
        full.resize(length);  // the length needed, terminator included
    }
    // A short path goes out as written, even a relative one; the absolute form was needed only to
    // measure it.
    if (full.size() < long_path_threshold) return path;
    return long_path_form<wchar_t>(full);
}

}  // namespace kd::win32
