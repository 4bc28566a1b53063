// The emulated console: a POSIX terminal answering the Windows console calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sys.h"

namespace kd::emulated {

class TerminalConsole {
public:
    TerminalConsole();
    ~TerminalConsole();
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    // fd is 0, 1 or 2; anything that is not a terminal is "not a console" (ERROR_INVALID_HANDLE).
    Result<std::uint32_t> get_mode(int fd);
    Result<void> set_mode(int fd, std::uint32_t mode);
    std::uint32_t output_code_page() const { return output_code_page_; }
    Result<void> set_output_code_page(std::uint32_t code_page);
    Result<sys::ScreenBufferInfo> screen_buffer_info(int fd);
    Result<sys::InputRecord> read_input(int fd);
    Result<void> set_ctrl_handler(sys::CtrlHandler handler, bool add);
    Result<void> write(int fd, std::string_view utf8);

private:
    std::uint32_t input_mode_;
    std::uint32_t output_mode_;
    std::uint32_t output_code_page_;
};

}  // namespace kd::emulated
