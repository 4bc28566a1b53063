// The path and folder calls of Win32Host.
#include <string>
#include <vector>

#include "platform/win32/api_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/long_path.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

// Answers questions about paths and changes folders and names, passing each path through api_path
// before it reaches the system. The two halves of a file size are joined here for both the
// single-path query and the folder listing, which also share the rule that a directory's size is
// 0. Both report a reparse tag only for entries that carry the reparse attribute. Search handles
// are held by UniqueFindHandle, so the early returns release them too.
std::uint64_t size_of(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

Result<sys::FileAttributeData> Win32Host::file_attribute_data(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(api_path(path).c_str(), GetFileExInfoStandard, &data)) {
        return fail(last_error());
    }
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    sys::FileAttributeData answer{data.dwFileAttributes,
                                  directory ? 0 : size_of(data.nFileSizeHigh, data.nFileSizeLow)};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag is not among the attributes; a search for the path itself reports it.
        WIN32_FIND_DATAW found{};
        UniqueFindHandle search(::FindFirstFileExW(api_path(path).c_str(), FindExInfoBasic, &found,
                                                   FindExSearchNameMatch, nullptr, 0));
        // A failed search is not an error here: the attributes are already known, so the answer
        // goes out without a tag from the search.
        if (search.valid()) answer.reparse_tag = found.dwReserved0;
    }
    return answer;
}

// Only the last component is created: a missing parent is an error, and so is a folder that
// already exists.
Result<void> Win32Host::create_directory(const std::string& path) {
    if (!::CreateDirectoryW(api_path(path).c_str(), nullptr)) return fail(last_error());
    return {};
}

// Without MOVEFILE_REPLACE_EXISTING an existing target makes the call fail, and without
// MOVEFILE_COPY_ALLOWED a file cannot move to another volume.
Result<void> Win32Host::move_file(const std::string& from, const std::string& to) {
    // Write-through: the call returns once the rename is on the disk, so a finished image is
    // never found under its final name after a power loss without its data.
    if (!::MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return fail(last_error());
    return {};
}

Result<void> Win32Host::replace_file(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(api_path(from).c_str(), api_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(last_error());
    return {};
}

Result<void> Win32Host::delete_file(const std::string& path) {
    if (!::DeleteFileW(api_path(path).c_str())) return fail(last_error());
    return {};
}

// The folder must be empty; its contents are not removed along with it.
Result<void> Win32Host::remove_directory(const std::string& path) {
    if (!::RemoveDirectoryW(api_path(path).c_str())) return fail(last_error());
    return {};
}

Result<std::vector<sys::FindData>> Win32Host::list_directory(const std::string& folder) {
    // The separator is added only where it is missing: "C:\" becomes "C:\*" and "C:\data" becomes
    // "C:\data\*".
    const bool ends_in_separator = !folder.empty() && is_separator(folder.back());
    const std::wstring pattern = api_path(folder + (ends_in_separator ? "*" : "\\*"));
    WIN32_FIND_DATAW found{};
    UniqueFindHandle search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr,
                                               FIND_FIRST_EX_LARGE_FETCH));
    std::vector<sys::FindData> entries;
    if (!search.valid()) {
        // An existing folder without entries (a drive's root has no "." and ".."); a missing
        // folder is ERROR_PATH_NOT_FOUND.
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return entries;
        return fail(win32_error(error));
    }
    do {
        // This view points into `found`, which the next FindNextFileW overwrites, so the name is
        // converted to its own string within the same pass.
        const std::wstring_view name(found.cFileName);
        // In a do-while loop `continue` jumps to the condition, so the search still advances past
        // the skipped entry.
        if (name == L"." || name == L"..") continue;
        const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entries.push_back(
            sys::FindData{narrow(name), found.dwFileAttributes,
                          directory ? 0 : size_of(found.nFileSizeHigh, found.nFileSizeLow),
                          reparse ? static_cast<std::uint32_t>(found.dwReserved0) : 0});
    } while (::FindNextFileW(search.get(), &found));
    // FindNextFileW returns false both at the end and on a failure; only the error code tells them
    // apart. After a failure the entries gathered so far are dropped, so a partial listing is not
    // taken for a whole one.
    if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) {
        return fail(win32_error(error));
    }
    return entries;
}

}  // namespace kd::win32
