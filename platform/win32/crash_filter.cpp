// Host::install_crash_filter: unhandled structured exceptions go to the program's crash report.
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

using FaultCallback = void (*)(const std::string& description);

// Stored by the installing thread and loaded by whichever thread faults, hence atomic. While it is
// null, a fault is still handled but not reported.
std::atomic<FaultCallback> fault_callback{nullptr};
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

// Stack kept free on the installing thread, so that the report can still be written after a
// stack overflow there.
constexpr ULONG stack_reserved_for_report = 64 * 1024;

// The GCC runtime throws C++ exceptions as this code; one nobody catches reaches the filter,
// and the runtime's own filter turns it into std::terminate.
constexpr DWORD gcc_throw_mask = 0x20FFFFFF;
// Bit 29 and the letters GCC give 0x20474343. The mask drops bits 24 to 28, 30 and 31, so codes
// that differ only there match as well.
constexpr DWORD gcc_throw_code = (1u << 29) | ('G' << 16) | ('C' << 8) | 'C';

// The runtime's filter works by resuming after the raise, which lets the throw return and reach
// std::terminate. A record marked non-continuable cannot be resumed, so it counts as a fault and
// is reported.
bool is_uncaught_cxx_exception(const EXCEPTION_RECORD& record) {
    return (record.ExceptionCode & gcc_throw_mask) == gcc_throw_code &&
           (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

const char* exception_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "access violation";
        case EXCEPTION_IN_PAGE_ERROR:
            return "in-page error";
        case EXCEPTION_STACK_OVERFLOW:
            return "stack overflow";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "integer division by zero";
        case EXCEPTION_INT_OVERFLOW:
            return "integer overflow";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "floating-point division by zero";
        case EXCEPTION_FLT_INVALID_OPERATION:
            return "invalid floating-point operation";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "illegal instruction";
        case EXCEPTION_PRIV_INSTRUCTION:
            return "privileged instruction";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "misaligned data access";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return "array bounds exceeded";
        case EXCEPTION_BREAKPOINT:
            return "breakpoint";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION:
            return "non-continuable exception";
        default:
            return "unknown exception";
    }
}

// "read of", "write to" or "execution of" the address an access violation names.
std::string access_detail(const EXCEPTION_RECORD& record) {
    const DWORD code = record.ExceptionCode;
    // Only these two codes carry an access kind and an address in their first parameters. The
    // others give an empty text, and since the separator is part of the detail, the report line
    // shows no gap.
    if ((code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) ||
        record.NumberParameters < 2) {
        return {};
    }
    const ULONG_PTR kind = record.ExceptionInformation[0];
    // Kind 0 is a read and 1 a write; the system uses 8 for an execution fault. Kind 1 with
    // address 0x10 gives ": write to 0x0000000000000010".
    const char* what = kind == 0 ? "read of" : kind == 1 ? "write to" : "execution of";
    return fmt::format(": {} 0x{:016X}", what, record.ExceptionInformation[1]);
}

// "Korvadisk.exe+0x1A2B" for an address inside a loaded module, else empty.
std::string module_offset(const void* address) {
    HMODULE module = nullptr;
    // The first flag makes the call accept an address inside the module in place of a name; the
    // second leaves the reference count alone, so there is no module handle to free.
    const DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!::GetModuleHandleExW(flags, static_cast<LPCWSTR>(address), &module)) return {};
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view name(path, length);
    if (auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // A module handle is its load address, so the offset stays the same wherever the module is
    // loaded: base 0x140000000 and address 0x140001A2B give 0x1A2B.
    const auto offset =
        reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
    return fmt::format(" ({}+0x{:X})", narrow(name), offset);
}

// Must run on the faulting thread, as the filter does, because the thread number is that of the
// caller.
std::string describe(const EXCEPTION_RECORD& record) {
    return fmt::format("unhandled exception 0x{:08X} ({}{}) at 0x{:016X}{} in thread {}",
                       record.ExceptionCode, exception_name(record.ExceptionCode),
                       access_detail(record),
                       reinterpret_cast<std::uintptr_t>(record.ExceptionAddress),
                       module_offset(record.ExceptionAddress), ::GetCurrentThreadId());
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (is_uncaught_cxx_exception(record)) {
        // With no earlier filter the exception goes on to the system's default handling.
        return previous_filter ? previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
    }
    if (FaultCallback callback = fault_callback.load()) callback(describe(record));
    // Ends the process once the callback returns, without the system's own error dialog.
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// The callback is stored before the filter is set, so a fault right after the switch already finds
// it.
void Win32Host::install_crash_filter(void (*on_fault)(const std::string& description)) {
    fault_callback.store(on_fault);
    // The call writes the previous guarantee back through this pointer, so it needs a variable and
    // not the constant.
    ULONG reserve = stack_reserved_for_report;
    ::SetThreadStackGuarantee(&reserve);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = ::SetUnhandledExceptionFilter(on_unhandled_exception);
    // A second installation gets our own filter back as the previous one. Saving it would make
    // on_unhandled_exception call itself without end on an uncaught C++ exception.
    if (previous != on_unhandled_exception) previous_filter = previous;
}

}  // namespace kd::win32
