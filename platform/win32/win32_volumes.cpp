// The volume calls of Win32Host: enumeration, information, free space and mount points, into
// the caller's UTF-16 buffers as the system fills them.
#include <algorithm>
#include <limits>

#include "platform/win32/api_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

LPWSTR buffer_of(std::span<char16_t> s) {
    return s.empty() ? nullptr : reinterpret_cast<LPWSTR>(s.data());
}

DWORD length_of(std::span<char16_t> s) {
    return static_cast<DWORD>(std::min<std::size_t>(s.size(), std::numeric_limits<DWORD>::max()));
}

}  // namespace

Result<sys::Handle> Win32Host::find_first_volume(std::span<char16_t> name) {
    HANDLE h = ::FindFirstVolumeW(buffer_of(name), length_of(name));
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return from_handle(h);
}

Result<void> Win32Host::find_next_volume(sys::Handle find, std::span<char16_t> name) {
    if (!::FindNextVolumeW(to_handle(find), buffer_of(name), length_of(name)))
        return fail(last_error());
    return {};
}

void Win32Host::find_volume_close(sys::Handle find) {
    if (find == sys::invalid_handle) return;
    ::FindVolumeClose(to_handle(find));
}

Result<void> Win32Host::get_volume_information(const std::string& root, std::span<char16_t> label,
                                               std::span<char16_t> file_system) {
    const std::wstring wide = widen(root);
    if (!::GetVolumeInformationW(wide.c_str(), buffer_of(label), length_of(label), nullptr, nullptr,
                                 nullptr, buffer_of(file_system), length_of(file_system)))
        return fail(last_error());
    return {};
}

Result<sys::DiskFreeSpace> Win32Host::get_disk_free_space(const std::string& folder) {
    const std::wstring wide = api_path(folder);
    ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(wide.c_str(), &free_to_caller, &total, &total_free))
        return fail(last_error());
    return sys::DiskFreeSpace{free_to_caller.QuadPart, total.QuadPart, total_free.QuadPart};
}

Result<void> Win32Host::get_volume_path_names(const std::string& volume_name,
                                              std::span<char16_t> names,
                                              std::uint32_t& return_length) {
    const std::wstring wide = widen(volume_name);
    DWORD length = 0;
    const BOOL ok = ::GetVolumePathNamesForVolumeNameW(wide.c_str(), buffer_of(names),
                                                       length_of(names), &length);
    const Error error = ok ? Error{} : last_error();
    return_length = length;
    if (!ok) return fail(error);
    return {};
}

}  // namespace kd::win32
