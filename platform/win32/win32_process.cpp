// The process calls of Win32Host: token, executable, ids, clocks, environment.
#include <string>

#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

// Answers questions about the running process and its surroundings: its token, paths, ids, names,
// clocks and environment. The text queries share one pattern: call with a buffer of usual size,
// and if the answer does not fit, enlarge it and call again. What the system reports about the
// size differs from call to call, so each loop has its own test for a complete answer. The result
// is cut to its real length before it is turned into UTF-8.
sys::SystemTime from_systemtime(const SYSTEMTIME& t) {
    // The fields are matched by position, and the day of the week stands between month and day, as
    // in SYSTEMTIME.
    return sys::SystemTime{t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                           t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
}

// The longest path the system hands out, in UTF-16 units.
constexpr DWORD longest_path = 32768;

}  // namespace

Result<bool> Win32Host::token_elevated() {
    UniqueHandle token;
    // TOKEN_QUERY is all that reading the elevation needs, and a process without administrator
    // rights can normally get it for its own token.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) {
        return fail(last_error());
    }
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation,
                               &returned)) {
        return fail(last_error());
    }
    return elevation.TokenIsElevated != 0;
}

Result<std::string> Win32Host::executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(path.size());
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), capacity);
        if (length == 0) return fail(last_error());
        // On truncation GetModuleFileNameW fills the buffer and returns its capacity, not the size
        // needed. Only a length below the capacity proves that the path is whole.
        if (length < capacity) {
            path.resize(length);
            return narrow(path);
        }
        // Truncated: the buffer was too small.
        if (capacity >= longest_path) {
            return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
        }
        // With no needed size to go by, the buffer doubles: 260, 520 and so on up to 33280. That
        // is the first size to reach `longest_path`, so a path truncated there ends in an error.
        path.resize(capacity * 2);
    }
}

Result<std::string> Win32Host::full_path_name(const std::string& path) {
    const std::wstring wide = widen(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(full.size());
        const DWORD length = ::GetFullPathNameW(wide.c_str(), capacity, full.data(), nullptr);
        if (length == 0) return fail(last_error());
        // A path of 300 units first returns 301, the buffer grows to 301, and the second call
        // returns 300, which is below the capacity. The test runs again after each call because
        // the current directory may change in between.
        if (length < capacity) {
            full.resize(length);
            return narrow(full);
        }
        // Too small: the answer is the size needed, terminating zero included.
        if (length > longest_path) return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
        full.resize(length);
    }
}

std::uint32_t Win32Host::process_id() {
    return ::GetCurrentProcessId();
}

std::uint32_t Win32Host::current_thread_id() {
    return ::GetCurrentThreadId();
}

Result<void> Win32Host::cancel_synchronous_io(std::uint32_t thread_id) {
    // CancelSynchronousIo needs a handle with THREAD_TERMINATE access.
    UniqueHandle thread(::OpenThread(THREAD_TERMINATE, FALSE, thread_id));
    // OpenThread reports failure with null, unlike CreateFileW.
    if (!thread.get()) return fail(last_error());
    if (!::CancelSynchronousIo(thread.get())) return fail(last_error());
    return {};
}

Result<std::string> Win32Host::computer_name() {
    std::wstring name(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(name.size());
        if (::GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size)) {
            // On success `size` leaves out the terminator, so it is the length of the name as it
            // stands.
            name.resize(size);
            return narrow(name);
        }
        const DWORD error = ::GetLastError();
        // On ERROR_MORE_DATA `size` holds the characters needed, terminator included.
        if (error != ERROR_MORE_DATA || size <= name.size()) return fail(win32_error(error));
        name.resize(size);
    }
}

Result<std::string> Win32Host::user_name() {
    std::wstring name(257, L'\0');  // UNLEN + 1
    for (;;) {
        DWORD size = static_cast<DWORD>(name.size());
        if (::GetUserNameW(name.data(), &size)) {
            name.resize(size > 0 ? size - 1 : 0);  // `size` counts the terminator here
            return narrow(name);
        }
        const DWORD error = ::GetLastError();
        // The second condition guarantees progress: without it, an error that asks for no larger
        // buffer would repeat the same call forever.
        if (error != ERROR_INSUFFICIENT_BUFFER || size <= name.size())
            return fail(win32_error(error));
        name.resize(size);
    }
}

sys::SystemTime Win32Host::system_time() {
    SYSTEMTIME t{};
    ::GetSystemTime(&t);
    return from_systemtime(t);
}

sys::SystemTime Win32Host::local_time() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return from_systemtime(t);
}

std::optional<std::string> Win32Host::environment(std::string_view name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        // A set but empty variable also returns 0, without an error.
        ::SetLastError(ERROR_SUCCESS);
        // Read anew on each pass, since the buffer may have grown.
        const DWORD capacity = static_cast<DWORD>(value.size());
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), capacity);
        if (length == 0) {
            // A return of 0 is ambiguous, so the error cleared above decides: if still clear, the
            // variable exists and is empty.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        // A 300-unit value returns 301 against the first 256 units. Looping instead of calling
        // just twice also covers a variable that another thread lengthens in between.
        if (length < capacity) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

void Win32Host::sleep_ms(std::uint32_t ms) {
    ::Sleep(ms);
}

std::optional<std::string> Win32Host::injected_fault() {
    auto value = environment("KORVADISK_INJECT_FAULT");
    // The comparison is exact and case-sensitive; any other text counts as no request.
    if (value == "main" || value == "thread") return value;
    return std::nullopt;
}

}  // namespace kd::win32
