// The emulated console: a POSIX terminal answering the Windows console calls.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/emulated/terminal_input.h"
#include "platform/emulated/vt_screen.h"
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
    // On standard input, clearing line input and echo puts the terminal in raw mode and
    // setting them again restores it (console_signals.h).
    Result<void> set_mode(int fd, std::uint32_t mode);
    std::uint32_t output_code_page() const { return output_code_page_; }
    Result<void> set_output_code_page(std::uint32_t code_page);
    // The window is the terminal's size; the cursor is where the console's own writes left it
    // (the terminal is never asked).
    Result<sys::ScreenBufferInfo> screen_buffer_info(int fd);
    // Key events decoded from the terminal's bytes (key down, then key up) and window-size
    // events after SIGWINCH when window input is on. Ctrl+C with processed input goes to the
    // control handlers instead.
    Result<sys::InputRecord> read_input(int fd);
    // Whether input is pending on standard input within `timeout_ms` (as WaitForSingleObject on
    // the input handle), how many records are pending now, and dropping them all.
    Result<bool> wait_input(int fd, std::uint32_t timeout_ms);
    Result<std::uint32_t> pending_input(int fd);
    Result<void> flush_input(int fd);
    Result<void> set_ctrl_handler(sys::CtrlHandler handler, bool add);
    Result<void> write(int fd, std::string_view utf8);

  private:
    std::optional<sys::Coord> window_size(int fd) const;
    void queue_strokes(const std::vector<KeyStroke>& strokes);
    // Polls the terminal once, for up to `timeout_ms` (-1: no limit), and queues the records of
    // what arrived. Called with the input lock held.
    Result<void> poll_once(int timeout_ms);

    std::mutex mode_mutex_;
    std::uint32_t input_mode_;
    std::uint32_t output_mode_;
    std::uint32_t output_code_page_;

    std::mutex input_mutex_;
    TerminalInputDecoder decoder_;
    std::deque<sys::InputRecord> pending_;
    int resize_fd_ = -1;
    std::int16_t buffer_width_ = 0;  // the width of the screen buffer, as last announced

    std::mutex screen_mutex_;
    VtScreen screen_;
};

}  // namespace kd::emulated
