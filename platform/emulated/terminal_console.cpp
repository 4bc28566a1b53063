#include "platform/emulated/terminal_console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/emulated/error_texts.h"

namespace kd::emulated {
namespace {

bool is_terminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Error not_a_console() { return win32_error(win32::ERROR_INVALID_HANDLE); }

}  // namespace

// A fresh Windows console: processed, line and echo input with the usual extras; processed
// output with wrapping; the OEM code page.
TerminalConsole::TerminalConsole() : input_mode_(0x1F7), output_mode_(0x3), output_code_page_(437) {}

TerminalConsole::~TerminalConsole() = default;

Result<std::uint32_t> TerminalConsole::get_mode(int fd) {
    if (!is_terminal(fd)) return fail(not_a_console());
    return fd == 0 ? input_mode_ : output_mode_;
}

Result<void> TerminalConsole::set_mode(int fd, std::uint32_t mode) {
    if (!is_terminal(fd)) return fail(not_a_console());
    (fd == 0 ? input_mode_ : output_mode_) = mode;
    return {};
}

Result<void> TerminalConsole::set_output_code_page(std::uint32_t code_page) {
    output_code_page_ = code_page;
    return {};
}

Result<sys::ScreenBufferInfo> TerminalConsole::screen_buffer_info(int fd) {
    if (!is_terminal(fd) || fd == 0) return fail(not_a_console());
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(win32_error(win32_from_errno(errno)));
    sys::ScreenBufferInfo info;
    info.size = {static_cast<std::int16_t>(ws.ws_col), static_cast<std::int16_t>(ws.ws_row)};
    info.window = {0, 0, static_cast<std::int16_t>(ws.ws_col - 1),
                   static_cast<std::int16_t>(ws.ws_row - 1)};
    return info;
}

Result<sys::InputRecord> TerminalConsole::read_input(int fd) {
    if (!is_terminal(fd) || fd != 0) return fail(not_a_console());
    return fail(win32_error(win32::ERROR_CALL_NOT_IMPLEMENTED));
}

Result<void> TerminalConsole::set_ctrl_handler(sys::CtrlHandler, bool) {
    return fail(win32_error(win32::ERROR_CALL_NOT_IMPLEMENTED));
}

Result<void> TerminalConsole::write(int fd, std::string_view utf8) {
    std::size_t done = 0;
    while (done < utf8.size()) {
        ssize_t n = ::write(fd, utf8.data() + done, utf8.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(win32_error(win32_from_errno(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kd::emulated
