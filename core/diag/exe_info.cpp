#include "core/diag/exe_info.h"

#include "core/diag/clock_text.h"
#include "platform/sys.h"

namespace kd {

std::optional<std::string> parent_folder(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos) return std::nullopt;
    if (cut == 0) return std::string(path.substr(0, 1));  // a file in the root "/"
    // "C:\x.exe" keeps its root separator: "C:\".
    if (cut == 2 && path[1] == ':') return std::string(path.substr(0, 3));
    return std::string(path.substr(0, cut));
}

Result<std::string> exe_folder() {
    auto path = sys::host().executable_path();
    if (!path) return fail(path.error());
    auto folder = parent_folder(*path);
    if (!folder) return fail(make_error(0, "the executable has no parent directory"));
    return *folder;
}

std::string join_path(std::string_view folder, std::string_view name) {
    const bool windows_style =
        folder.find('\\') != std::string_view::npos && folder.find('/') == std::string_view::npos;
    const char sep = windows_style ? '\\' : '/';
    std::string out(folder);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += sep;
    out += name;
    return out;
}

std::string build_date() {
    sys::Host& h = sys::host();
    auto path = h.executable_path();
    if (!path) return {};
    auto handle = h.create_file(
        *path, 0, sys::share_all,
        sys::OPEN_EXISTING, 0);
    if (!handle) return {};
    sys::OwnedHandle owner(*handle);
    auto info = h.file_basic_info(owner.get());
    if (!info) return {};
    return utc_minute_text(filetime_to_utc(info->last_write_time));
}

}  // namespace kd
