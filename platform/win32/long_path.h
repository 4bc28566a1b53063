// Which form of a path reaches the Windows API. Kept free of the Windows headers so that the
// rules are tested on every build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::win32 {

// From this length on (UTF-16 units of the absolute path) a path is passed in its literal
// \\?\ form: MAX_PATH less room for an 8.3 name, where directory calls already stop.
inline constexpr std::size_t long_path_threshold = 248;

template <class Char>
constexpr bool is_separator(Char c) {
    return c == Char('\\') || c == Char('/');
}

// Paths the system must see exactly as written: literal paths (\\?\C:\..., \\?\Volume{...}),
// device paths (\\.\PhysicalDrive0) and NT paths (\??\...). Normalising them would break them.
template <class Char>
constexpr bool is_literal_or_device_path(std::basic_string_view<Char> path) {
    if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[3])) return false;
    const bool win32_prefix =
        is_separator(path[1]) && (path[2] == Char('?') || path[2] == Char('.'));
    const bool nt_prefix = path[0] == Char('\\') && path[1] == Char('?') && path[2] == Char('?');
    return win32_prefix || nt_prefix;
}

// The form in which an absolute, normalised path (as GetFullPathNameW gives it) reaches the
// API: unchanged while it is short; when long, C:\dir\file becomes \\?\C:\dir\file and
// \\server\share\file becomes \\?\UNC\server\share\file.
template <class Char>
std::basic_string<Char> long_path_form(std::basic_string_view<Char> full_path) {
    using String = std::basic_string<Char>;
    auto ascii = [](std::string_view text) { return String(text.begin(), text.end()); };
    if (full_path.size() < long_path_threshold || is_literal_or_device_path(full_path))
        return String(full_path);
    if (is_separator(full_path[0]) && full_path.size() > 1 && is_separator(full_path[1]))
        return ascii("\\\\?\\UNC\\") + String(full_path.substr(2));
    const bool drive_absolute =
        full_path.size() >= 3 && full_path[1] == Char(':') && is_separator(full_path[2]);
    if (drive_absolute) return ascii("\\\\?\\") + String(full_path);
    return String(full_path);
}

}  // namespace kd::win32
