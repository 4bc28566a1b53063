// The file and device calls of Win32Host.
#include <algorithm>
#include <limits>

#include "platform/win32/api_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

// One ReadFile/WriteFile moves at most a DWORD's worth; callers loop on short transfers anyway.
DWORD transfer_size(std::size_t bytes) {
    // A buffer of exactly 4 GiB (4294967296 bytes) cast directly to DWORD would become 0, and a
    // read would look like the end of the file. The minimum makes it 4294967295 instead.
    return static_cast<DWORD>(std::min<std::size_t>(bytes, std::numeric_limits<DWORD>::max()));
}

// A synchronous handle given an OVERLAPPED transfers at its offset and returns when done.
OVERLAPPED at_offset(std::uint64_t offset) {
    // Zeroing leaves hEvent null, so no event object takes part in the transfer.
    OVERLAPPED overlapped{};
    // The 64-bit offset is split over two 32-bit fields: 0x180000200 becomes Offset 0x80000200 and
    // OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// These three checks protect the bare cast in set_file_pointer: renumbering SeekFrom stops the
// build instead of seeking from the wrong origin.
static_assert(static_cast<DWORD>(sys::SeekFrom::Begin) == FILE_BEGIN);
static_assert(static_cast<DWORD>(sys::SeekFrom::Current) == FILE_CURRENT);
static_assert(static_cast<DWORD>(sys::SeekFrom::End) == FILE_END);

}  // namespace

// The flags should leave out FILE_FLAG_OVERLAPPED: the reads and writes here treat a pending
// transfer (ERROR_IO_PENDING) as a failure. The null security attributes keep child processes from
// inheriting the handle.
Result<sys::Handle> Win32Host::create_file(const std::string& path, std::uint32_t access,
                                           std::uint32_t share, std::uint32_t disposition,
                                           std::uint32_t flags) {
    const std::wstring wide = api_path(path);
    HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so a null test would let a
    // failed open through.
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return from_handle(h);
}

Result<std::uint32_t> Win32Host::read_file(sys::Handle h, std::span<std::byte> buffer) {
    DWORD done = 0;
    // With no OVERLAPPED the transfer starts at the handle's file pointer and moves it on by
    // `done` bytes. On a disk file, success with 0 bytes for a non-empty buffer means the end was
    // reached.
    if (!::ReadFile(to_handle(h), buffer.data(), transfer_size(buffer.size()), &done, nullptr)) {
        return fail(last_error());
    }
    return done;
}

Result<std::uint32_t> Win32Host::write_file(sys::Handle h, std::span<const std::byte> data) {
    DWORD done = 0;
    if (!::WriteFile(to_handle(h), data.data(), transfer_size(data.size()), &done, nullptr)) {
        return fail(last_error());
    }
    return done;
}

// A distance of 0 from SeekFrom::Current reports the position without moving it. Seeking past the
// end is allowed and does not grow the file by itself.
Result<std::int64_t> Win32Host::set_file_pointer(sys::Handle h, std::int64_t distance,
                                                 sys::SeekFrom from) {
    LARGE_INTEGER move{};
    move.QuadPart = distance;
    LARGE_INTEGER position{};
    // SeekFrom's values are FILE_BEGIN, FILE_CURRENT and FILE_END.
    if (!::SetFilePointerEx(to_handle(h), move, &position, static_cast<DWORD>(from))) {
        return fail(last_error());
    }
    return position.QuadPart;
}

Result<void> Win32Host::set_end_of_file(sys::Handle h) {
    // The file is cut or extended at the current file pointer, so set_file_pointer has to come
    // first.
    if (!::SetEndOfFile(to_handle(h))) return fail(last_error());
    return {};
}

Result<void> Win32Host::flush_file_buffers(sys::Handle h) {
    if (!::FlushFileBuffers(to_handle(h))) return fail(last_error());
    return {};
}

Result<sys::FileBasicInfo> Win32Host::file_basic_info(sys::Handle h) {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(to_handle(h), FileBasicInfo, &info, sizeof info)) {
        return fail(last_error());
    }
    // The values are matched by position, so their order must follow the fields of
    // sys::FileBasicInfo. The times are 100-nanosecond ticks counted from 1601 in UTC.
    return sys::FileBasicInfo{info.CreationTime.QuadPart, info.LastAccessTime.QuadPart,
                              info.LastWriteTime.QuadPart, info.ChangeTime.QuadPart,
                              info.FileAttributes};
}

Result<std::uint32_t> Win32Host::file_type(sys::Handle h) {
    const DWORD type = ::GetFileType(to_handle(h));
    // FILE_TYPE_UNKNOWN is also a valid answer: only a set error code makes it a failure.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return fail(last_error());
    // The remote bit is removed so that callers can compare with the plain types: 0x8003 becomes
    // 0x0003, FILE_TYPE_PIPE.
    return static_cast<std::uint32_t>(type & ~FILE_TYPE_REMOTE);
}

Result<sys::FileIdentity> Win32Host::file_identity(sys::Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(to_handle(h), &info)) return fail(last_error());
    // The index is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
    // Volume serial number and index together tell whether two open handles refer to the same
    // file.
    return sys::FileIdentity{
        static_cast<std::uint32_t>(info.dwVolumeSerialNumber),
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::int64_t> Win32Host::file_size(sys::Handle h) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(to_handle(h), &size)) return fail(last_error());
    return size.QuadPart;
}

// On a synchronous handle a positioned read also moves the file pointer, so a later read_file
// continues after this range rather than where it stood before.
Result<std::uint32_t> Win32Host::read_file_at(sys::Handle h, std::uint64_t offset,
                                              std::span<std::byte> buffer) {
    OVERLAPPED overlapped = at_offset(offset);
    DWORD done = 0;
    if (!::ReadFile(to_handle(h), buffer.data(), transfer_size(buffer.size()), &done,
                    &overlapped)) {
        // A positioned read at or past the end fails with ERROR_HANDLE_EOF: nothing was read.
        const DWORD error = ::GetLastError();
        // Answering 0 bytes gives the same end-of-file result as read_file, so one read loop can
        // serve both.
        if (error == ERROR_HANDLE_EOF) return 0;
        return fail(win32_error(error));
    }
    return done;
}

Result<std::uint32_t> Win32Host::write_file_at(sys::Handle h, std::uint64_t offset,
                                               std::span<const std::byte> data) {
    OVERLAPPED overlapped = at_offset(offset);
    DWORD done = 0;
    if (!::WriteFile(to_handle(h), data.data(), transfer_size(data.size()), &done, &overlapped)) {
        return fail(last_error());
    }
    return done;
}

Result<sys::IoControlReply> Win32Host::device_io_control(sys::Handle h, std::uint32_t code,
                                                         std::span<const std::byte> input,
                                                         std::uint32_t output_capacity) {
    sys::IoControlReply reply;
    // The buffer gets its full capacity before the call and is trimmed afterwards to what was
    // returned.
    reply.output.resize(output_capacity);
    // The input is only read; the API's parameter is not const.
    void* in = const_cast<std::byte*>(input.data());
    DWORD returned = 0;
    if (!::DeviceIoControl(to_handle(h), code, input.empty() ? nullptr : in,
                           static_cast<DWORD>(input.size()),
                           output_capacity == 0 ? nullptr : reply.output.data(), output_capacity,
                           &returned, nullptr)) {
        const DWORD error = ::GetLastError();
        // ERROR_MORE_DATA is a partial success: the output holds valid data but not all of it. It
        // is kept and flagged, so the caller can ask for the rest.
        if (error != ERROR_MORE_DATA) return fail(win32_error(error));
        reply.more_data = true;
    }
    // With a capacity of 65536 and 24 bytes returned, 24 remain. The minimum keeps a larger
    // reported count from padding the reply with zeros.
    reply.output.resize(std::min<std::size_t>(returned, output_capacity));
    return reply;
}

void Win32Host::close_handle(sys::Handle h) {
    // Win32 calls mark a missing handle either as INVALID_HANDLE_VALUE or as null, so both are
    // ignored and a failed open can be closed harmlessly.
    if (h == sys::invalid_handle || h == 0) return;
    ::CloseHandle(to_handle(h));
}

}  // namespace kd::win32
