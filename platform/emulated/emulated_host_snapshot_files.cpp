// Folder listings by handle and the process token's privileges on the emulated machine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/error_texts.h"

namespace kd::emulated {
namespace {

// Privileges Windows knows by name (LookupPrivilegeValueW fails for any other), and those a
// token filtered by User Account Control still holds.
constexpr std::array known_privileges = {
    "SeBackupPrivilege",        "SeRestorePrivilege",       "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege", "SeDebugPrivilege",         "SeShutdownPrivilege",
    "SeChangeNotifyPrivilege",  "SeManageVolumePrivilege",  "SeSystemtimePrivilege",
    "SeUndockPrivilege",        "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege",
    "SeLoadDriverPrivilege",    "SeSystemEnvironmentPrivilege",  "SeImpersonatePrivilege",
    "SeCreateSymbolicLinkPrivilege"};
constexpr std::array filtered_token_privileges = {
    "SeShutdownPrivilege", "SeChangeNotifyPrivilege", "SeUndockPrivilege",
    "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege"};

bool same_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool listed(const auto& names, std::string_view name) {
    return std::ranges::any_of(names, [&](std::string_view n) { return same_text(n, name); });
}

}  // namespace

Result<std::vector<sys::DirectoryEntryInfo>> EmulatedHost::directory_entries(
    sys::Handle h, std::uint32_t buffer_bytes) {
    if (SnapshotFiles::owns(h)) return snapshot_files_.directory_entries(h, buffer_bytes);
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h))
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    auto f = find(h);
    if (!f) return fail(f.error());
    // Native files: the machine lists folders by path only (list_directory).
    return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
}

Result<void> EmulatedHost::enable_privilege(const std::string& name) {
    // OpenProcessToken, then LookupPrivilegeValueW.
    if (description_.elevation == Elevation::Unknown)
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    if (!listed(known_privileges, name)) return fail(win32_error(win32::ERROR_NO_SUCH_PRIVILEGE));
    // AdjustTokenPrivileges succeeds, but assigns nothing the token does not hold.
    const bool held = description_.elevation == Elevation::Elevated
                          ? !listed(description_.missing_privileges, name)
                          : listed(filtered_token_privileges, name);
    if (!held) return fail(win32_error(win32::ERROR_NOT_ALL_ASSIGNED));
    if (same_text(name, "SeBackupPrivilege")) backup_privilege_enabled_ = true;
    return {};
}

}  // namespace kd::emulated
