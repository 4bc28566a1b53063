// Folder listings by handle (GetFileInformationByHandleEx, FileIdBothDirectoryInfo) and the
// privileges of the process token (AdjustTokenPrivileges).
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"

namespace kd::win32 {

// Returns one buffer's worth of entries per call. The position in the folder belongs to the
// handle, so the next call carries on from there, and the end of the listing arrives as an error
// (ERROR_NO_MORE_FILES), not as an empty list.
Result<std::vector<sys::DirectoryEntryInfo>> Win32Host::directory_entries(
    sys::Handle h, std::uint32_t buffer_bytes) {
    // The records hold 64-bit fields: a buffer of 64-bit words keeps them aligned.
    std::vector<std::uint64_t> storage((buffer_bytes + 7) / 8);
    if (!::GetFileInformationByHandleEx(to_handle(h), FileIdBothDirectoryInfo, storage.data(),
                                        buffer_bytes))
        return fail(last_error());
    const auto* base = reinterpret_cast<const std::byte*>(storage.data());
    std::vector<sys::DirectoryEntryInfo> out;
    for (std::size_t at = 0;;) {
        // Each record lies wholly inside what the system filled; stop at anything else.
        if (at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName) > buffer_bytes) break;
        FILE_ID_BOTH_DIR_INFO info;
        // Copies only the fixed part before the name, because a record with a short name can be
        // smaller than the whole structure.
        std::memcpy(&info, base + at, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
        const std::size_t name_at = at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
        // The check above keeps name_at within the buffer, so this subtraction cannot wrap,
        // whereas adding a huge name length to an offset could.
        if (info.FileNameLength > buffer_bytes - name_at) break;
        // The length is in bytes and the name has no terminator: 10 bytes make 5 units.
        std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), base + name_at, name.size() * sizeof(wchar_t));
        sys::DirectoryEntryInfo e;
        e.name = narrow(name);
        e.attributes = info.FileAttributes;
        e.end_of_file = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
        e.allocation_size = static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
        e.ea_size = info.EaSize;
        e.file_id = info.FileId.QuadPart;
        e.last_write_time = info.LastWriteTime.QuadPart;
        out.push_back(std::move(e));
        if (info.NextEntryOffset == 0) break;
        // The offset counts from the start of the current record, not from the start of the
        // buffer.
        at += info.NextEntryOffset;
    }
    return out;
}

// Works on the token of the whole process, so the privilege is enabled for every thread that does
// not impersonate.
Result<void> Win32Host::enable_privilege(const std::string& name) {
    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            token.out()))
        return fail(last_error());
    // The structure has room for one entry, which is all a single privilege needs.
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, widen(name).c_str(), &privileges.Privileges[0].Luid))
        return fail(last_error());
    // This call can succeed without enabling anything, so the last error must be read straight
    // after it, before another call replaces it.
    if (!::AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr,
                                 nullptr))
        return fail(last_error());
    // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
    if (const DWORD status = ::GetLastError(); status != ERROR_SUCCESS)
        return fail(win32_error(status));
    return {};
}

}  // namespace kd::win32
