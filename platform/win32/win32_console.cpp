// The console calls of Win32Host, the control-handler trampoline and the one console writer.
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

static_assert(sys::InputRecord::Key == KEY_EVENT);
static_assert(sys::InputRecord::Mouse == MOUSE_EVENT);
static_assert(sys::InputRecord::WindowBufferSize == WINDOW_BUFFER_SIZE_EVENT);
static_assert(sys::InputRecord::Menu == MENU_EVENT);
static_assert(sys::InputRecord::Focus == FOCUS_EVENT);

sys::Coord from_coord(COORD c) {
    return sys::Coord{c.X, c.Y};
}

// --- control handlers
// Windows calls a HandlerRoutine on a thread of its own, newest registration first, until one
// returns TRUE. One trampoline stays registered and calls our handlers in that order. The list
// is never destroyed: a close event may still be dispatched while the process ends.
struct CtrlHandlers {
    std::mutex mutex;
    std::vector<sys::CtrlHandler> handlers;  // in registration order
    std::mutex registration;                 // never taken by the dispatching thread
    bool trampoline_registered = false;
};

CtrlHandlers& ctrl_handlers() {
    static auto* state = new CtrlHandlers;
    return *state;
}

BOOL WINAPI dispatch_ctrl_event(DWORD event) {
    std::vector<sys::CtrlHandler> handlers;
    {
        std::lock_guard lock(ctrl_handlers().mutex);
        handlers = ctrl_handlers().handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(event)) return TRUE;
    }
    return FALSE;
}

Result<void> ensure_trampoline() {
    auto& state = ctrl_handlers();
    std::lock_guard lock(state.registration);
    if (state.trampoline_registered) return {};
    if (!::SetConsoleCtrlHandler(dispatch_ctrl_event, TRUE)) return fail(last_error());
    state.trampoline_registered = true;
    return {};
}

// --- output
// WriteConsoleW is given pieces of this many UTF-16 units (large single writes fail on older
// consoles); a piece never ends between the two halves of a surrogate pair.
constexpr std::size_t console_piece = 8192;

Result<void> write_console(HANDLE console, std::wstring_view text) {
    while (!text.empty()) {
        std::size_t piece = std::min(text.size(), console_piece);
        if (piece < text.size() && IS_HIGH_SURROGATE(text[piece - 1])) --piece;
        DWORD written = 0;
        if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(piece), &written, nullptr)) {
            return fail(last_error());
        }
        if (written == 0) return fail(win32_error(ERROR_WRITE_FAULT));
        text.remove_prefix(written);
    }
    return {};
}

// Files and pipes take the UTF-8 bytes as they are, in pieces a DWORD can count.
constexpr std::size_t file_piece = std::size_t{1} << 30;

Result<void> write_bytes(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min(bytes.size(), file_piece));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), piece, &written, nullptr)) {
            return fail(last_error());
        }
        if (written == 0) return fail(win32_error(ERROR_WRITE_FAULT));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

sys::Handle Win32Host::std_handle(sys::StdHandle which) {
    DWORD id = STD_OUTPUT_HANDLE;
    switch (which) {
        case sys::StdHandle::Input:
            id = STD_INPUT_HANDLE;
            break;
        case sys::StdHandle::Output:
            id = STD_OUTPUT_HANDLE;
            break;
        case sys::StdHandle::Error:
            id = STD_ERROR_HANDLE;
            break;
    }
    HANDLE h = ::GetStdHandle(id);
    // A process without that handle gets null.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return sys::invalid_handle;
    return from_handle(h);
}

Result<std::uint32_t> Win32Host::get_console_mode(sys::Handle h) {
    DWORD mode = 0;
    if (!::GetConsoleMode(to_handle(h), &mode)) return fail(last_error());
    return mode;
}

Result<void> Win32Host::set_console_mode(sys::Handle h, std::uint32_t mode) {
    if (!::SetConsoleMode(to_handle(h), mode)) return fail(last_error());
    return {};
}

std::uint32_t Win32Host::console_output_cp() {
    return ::GetConsoleOutputCP();
}

Result<void> Win32Host::set_console_output_cp(std::uint32_t code_page) {
    if (!::SetConsoleOutputCP(code_page)) return fail(last_error());
    return {};
}

Result<sys::ScreenBufferInfo> Win32Host::screen_buffer_info(sys::Handle h) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(to_handle(h), &info)) return fail(last_error());
    sys::ScreenBufferInfo out;
    out.size = from_coord(info.dwSize);
    out.cursor = from_coord(info.dwCursorPosition);
    out.window = {info.srWindow.Left, info.srWindow.Top, info.srWindow.Right, info.srWindow.Bottom};
    return out;
}

Result<sys::InputRecord> Win32Host::read_console_input(sys::Handle h) {
    INPUT_RECORD record{};
    DWORD read = 0;
    do {
        if (!::ReadConsoleInputW(to_handle(h), &record, 1, &read)) return fail(last_error());
    } while (read == 0);

    sys::InputRecord out;
    out.kind = static_cast<sys::InputRecord::Kind>(record.EventType);
    if (record.EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        out.key_down = key.bKeyDown != FALSE;
        out.repeat_count = key.wRepeatCount;
        out.virtual_key = key.wVirtualKeyCode;
        out.scan_code = key.wVirtualScanCode;
        out.unicode_char = static_cast<char16_t>(key.uChar.UnicodeChar);
        out.control_state = key.dwControlKeyState;
    } else if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        out.buffer_size = from_coord(record.Event.WindowBufferSizeEvent.dwSize);
    }
    return out;
}

Result<bool> Win32Host::wait_for_console_input(sys::Handle h, std::uint32_t timeout_ms) {
    switch (::WaitForSingleObject(to_handle(h), timeout_ms)) {
        case WAIT_OBJECT_0: return true;
        case WAIT_TIMEOUT: return false;
        default: return fail(last_error());
    }
}

Result<std::uint32_t> Win32Host::pending_console_input(sys::Handle h) {
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(to_handle(h), &count)) return fail(last_error());
    return static_cast<std::uint32_t>(count);
}

Result<void> Win32Host::flush_console_input(sys::Handle h) {
    if (!::FlushConsoleInputBuffer(to_handle(h))) return fail(last_error());
    return {};
}

Result<void> Win32Host::set_console_ctrl_handler(sys::CtrlHandler handler, bool add) {
    // No handler: the process ignores (or stops ignoring) Ctrl+C, as the system call does.
    if (handler == nullptr) {
        if (!::SetConsoleCtrlHandler(nullptr, add ? TRUE : FALSE)) return fail(last_error());
        return {};
    }
    auto& state = ctrl_handlers();
    if (add) {
        if (auto registered = ensure_trampoline(); !registered) return registered;
        std::lock_guard lock(state.mutex);
        state.handlers.push_back(handler);
        return {};
    }
    std::lock_guard lock(state.mutex);
    for (auto it = state.handlers.rbegin(); it != state.handlers.rend(); ++it) {
        if (*it == handler) {
            state.handlers.erase(std::next(it).base());
            return {};
        }
    }
    return fail(win32_error(ERROR_INVALID_PARAMETER));
}

Result<void> Win32Host::write_text(sys::Handle h, std::string_view utf8) {
    HANDLE handle = to_handle(h);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) return write_console(handle, widen(utf8));
    return write_bytes(handle, utf8);
}

}  // namespace kd::win32
