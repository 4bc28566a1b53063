/*
 * Presents a POSIX terminal as a Windows console. Input runs from poll_once, which reads stdin
 * through the decoder, to queue_strokes, which turns key strokes into records in pending_; the
 * read, wait, count and flush calls run that polling themselves and use the queue under
 * input_mutex_. Window size changes join the same queue. mode_mutex_ guards the mode words and is
 * taken inside input_mutex_, never the other way round here, while screen_mutex_ guards the
 * tracked screen that write updates and screen_buffer_info reads.
 */
#include "platform/emulated/terminal_console.h"

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/emulated/console_signals.h"
#include "platform/emulated/error_texts.h"

namespace kd::emulated {
namespace {

// How long the bytes of one escape sequence may straggle before a held ESC counts as the
// Escape key on its own.
constexpr int escape_timeout_ms = 100;

bool is_terminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

// A descriptor redirected to a file or pipe gets this error too, which is how a Windows program
// tells that it has no console.
Error not_a_console() {
    return win32_error(win32::ERROR_INVALID_HANDLE);
}

}  // namespace

// A fresh Windows console: processed, line and echo input with the usual extras; processed
// output with wrapping; the OEM code page.
TerminalConsole::TerminalConsole()
    : input_mode_(0x1F7), output_mode_(0x3), output_code_page_(437), screen_(80, 25) {
    // Size changes are delivered as input records, so they are watched only when stdin is a
    // terminal.
    if (is_terminal(STDIN_FILENO)) resize_fd_ = watch_window_size();
    // The starting width is what the first size change is compared with in poll_once.
    if (auto size = window_size(STDOUT_FILENO)) buffer_width_ = size->x;
}

TerminalConsole::~TerminalConsole() = default;

Result<std::uint32_t> TerminalConsole::get_mode(int fd) {
    if (!is_terminal(fd)) return fail(not_a_console());
    std::lock_guard lock(mode_mutex_);
    // Every terminal descriptor other than stdin counts as output, so stdout and stderr share one
    // mode.
    return fd == STDIN_FILENO ? input_mode_ : output_mode_;
}

Result<void> TerminalConsole::set_mode(int fd, std::uint32_t mode) {
    if (!is_terminal(fd)) return fail(not_a_console());
    std::lock_guard lock(mode_mutex_);
    if (fd != STDIN_FILENO) {
        output_mode_ = mode;
        return {};
    }
    // As on Windows, echo needs line input.
    if ((mode & sys::ENABLE_ECHO_INPUT) && !(mode & sys::ENABLE_LINE_INPUT))
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    // Applied before it is stored, so after a failure get_mode still reports the previous mode.
    if (auto applied = apply_input_mode(mode); !applied) return applied;
    input_mode_ = mode;
    return {};
}

Result<void> TerminalConsole::set_output_code_page(std::uint32_t code_page) {
    output_code_page_ = code_page;
    return {};
}

std::optional<sys::Coord> TerminalConsole::window_size(int fd) const {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return sys::Coord{static_cast<std::int16_t>(ws.ws_col), static_cast<std::int16_t>(ws.ws_row)};
}

Result<sys::ScreenBufferInfo> TerminalConsole::screen_buffer_info(int fd) {
    if (!is_terminal(fd) || fd == STDIN_FILENO) return fail(not_a_console());
    auto size = window_size(fd);
    // errno still belongs to the failed ioctl, as window_size makes no call after it.
    if (!size) return fail(win32_error(win32_from_errno(errno)));
    sys::ScreenBufferInfo info;
    info.size = *size;
    // The window's edges are inclusive: 80 by 25 gives 0, 0, 79, 24.
    info.window = {0, 0, static_cast<std::int16_t>(size->x - 1),
                   static_cast<std::int16_t>(size->y - 1)};
    std::lock_guard lock(screen_mutex_);
    // Resized before the cursor is read, so that both describe the same dimensions.
    screen_.resize(size->x, size->y);
    info.cursor = {static_cast<std::int16_t>(screen_.cursor_column()),
                   static_cast<std::int16_t>(screen_.cursor_row())};
    return info;
}

namespace {

// The character and modifiers count as well as the key, so "a" followed by "A" is not a repeat.
bool same_stroke(const KeyStroke& a, const KeyStroke& b) {
    return a.virtual_key == b.virtual_key && a.unicode_char == b.unicode_char &&
           a.control_state == b.control_state;
}

}  // namespace

void TerminalConsole::queue_strokes(const std::vector<KeyStroke>& strokes) {
    std::uint32_t mode = 0;
    {
        // The lock covers only the copy, so it is not held while a console event is raised, and
        // one batch of strokes is handled under one mode.
        std::lock_guard lock(mode_mutex_);
        mode = input_mode_;
    }
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        const KeyStroke& stroke = strokes[i];
        if (is_ctrl_c(stroke) && (mode & sys::ENABLE_PROCESSED_INPUT)) {
            // In processed mode the stroke becomes an event and leaves no record; each such stroke
            // raises its own.
            raise_console_event(sys::CTRL_C_EVENT);
            continue;
        }
        // The same key arriving again before it was read is a held key: a classic console
        // sends it once, with a repeat count.
        std::uint16_t repeats = 1;
        // Strokes "aaab" give an "a" with count 3, then a "b". The count is 16 bits wide, so a run
        // longer than 0xFFFF starts another record. Only strokes of the same batch are merged.
        while (i + 1 < strokes.size() && repeats < 0xFFFF && same_stroke(strokes[i + 1], stroke)) {
            ++repeats;
            ++i;
        }
        auto records = key_records(stroke);
        // The count goes on the first record alone, so key_records must return at least one.
        records[0].repeat_count = repeats;
        for (const sys::InputRecord& record : records)
            pending_.push_back(record);
    }
}

// Makes one pass, with input_mutex_ held by the caller: wait, take a size change, read once.
// Success does not mean that a record was queued, since a timeout, a signal or half an escape
// sequence also ends the pass, so callers check pending_ again. A negative timeout waits without
// limit and zero only looks.
Result<void> TerminalConsole::poll_once(int timeout_ms) {
    struct pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {resize_fd_, POLLIN, 0}};
    // The resize entry comes second so that the count can leave it out.
    const int count = resize_fd_ >= 0 ? 2 : 1;
    // A started escape sequence is completed by what follows it shortly, or stands alone.
    const bool escape_wait =
        decoder_.pending() && (timeout_ms < 0 || timeout_ms >= escape_timeout_ms);
    // With a sequence begun, a wait of 500 ms or without limit is cut to 100 ms, while one of 30
    // ms keeps its length and leaves the sequence held.
    const int ready = ::poll(watched, count, escape_wait ? escape_timeout_ms : timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return {};
        return fail(win32_error(win32_from_errno(errno)));
    }
    if (ready == 0) {
        if (escape_wait) queue_strokes(decoder_.flush());
        return {};
    }
    // Handled before the keys, so a size record precedes the strokes read in the same pass.
    if (count == 2 && (watched[1].revents & POLLIN) && take_window_size_change()) {
        std::uint32_t mode = 0;
        {
            std::lock_guard mode_lock(mode_mutex_);
            mode = input_mode_;
        }
        auto size = window_size(STDOUT_FILENO);
        // Stdout may be redirected while stdin is still the terminal.
        if (!size) size = window_size(STDIN_FILENO);
        // The screen buffer of a classic console keeps its height when the window changes; only
        // a change of width (which rewraps the buffer) is a buffer-size event.
        const bool buffer_changed = size && size->x != buffer_width_;
        // Remembered even when window input is off, so turning it on later does not report an old
        // change. Going from 80x25 to 80x40 is no event; going on to 100x40 is one.
        if (size) buffer_width_ = size->x;
        if (buffer_changed && (mode & sys::ENABLE_WINDOW_INPUT)) {
            sys::InputRecord record;
            record.kind = sys::InputRecord::WindowBufferSize;
            record.buffer_size = *size;
            pending_.push_back(record);
        }
    }
    // Hang-up and error also lead to the read, which turns them into a result; ignored, they would
    // make poll return at once again and again.
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char bytes[256];
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (n == 0) return fail(win32_error(win32::ERROR_BROKEN_PIPE));  // hung up
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return {};
            return fail(win32_error(win32_from_errno(errno)));
        }
        // Bytes that end in mid-sequence stay in the decoder until a later pass completes or
        // flushes them.
        queue_strokes(decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n))));
    }
    return {};
}

Result<sys::InputRecord> TerminalConsole::read_input(int fd) {
    if (!is_terminal(fd) || fd != STDIN_FILENO) return fail(not_a_console());
    std::lock_guard lock(input_mutex_);
    // Loops because a pass may queue nothing. input_mutex_ stays held while blocked, so other
    // input calls wait until a record arrives.
    while (pending_.empty())
        if (auto ok = poll_once(-1); !ok) return fail(ok.error());
    sys::InputRecord record = pending_.front();
    pending_.pop_front();
    return record;
}

Result<bool> TerminalConsole::wait_input(int fd, std::uint32_t timeout_ms) {
    if (!is_terminal(fd) || fd != STDIN_FILENO) return fail(not_a_console());
    std::lock_guard lock(input_mutex_);
    // A fixed deadline on the steady clock keeps repeated passes from stretching the wait: after a
    // 100 ms escape pass, a 500 ms wait has about 400 ms left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        if (auto ok = poll_once(static_cast<int>(left)); !ok) return fail(ok.error());
    }
    // The record stays queued for read_input to take.
    return true;
}

Result<std::uint32_t> TerminalConsole::pending_input(int fd) {
    if (!is_terminal(fd) || fd != STDIN_FILENO) return fail(not_a_console());
    std::lock_guard lock(input_mutex_);
    if (auto ok = poll_once(0); !ok) return fail(ok.error());
    // Counts records, not strokes: a held key merged into one repeat count does not raise it for
    // each repeat.
    return static_cast<std::uint32_t>(pending_.size());
}

Result<void> TerminalConsole::flush_input(int fd) {
    if (!is_terminal(fd) || fd != STDIN_FILENO) return fail(not_a_console());
    std::lock_guard lock(input_mutex_);
    // Draining through the decoder first means that a Ctrl+C among the waiting bytes still raises
    // its event in processed mode, though the other input is dropped.
    if (auto ok = poll_once(0); !ok) return fail(ok.error());
    pending_.clear();
    ::tcflush(STDIN_FILENO, TCIFLUSH);  // and what the terminal holds of a line not yet ended
    return {};
}

Result<void> TerminalConsole::set_ctrl_handler(sys::CtrlHandler handler, bool add) {
    return set_console_ctrl_handler(handler, add);
}

Result<void> TerminalConsole::write(int fd, std::string_view utf8) {
    // Declared outside the branch so that a terminal's lock lasts through the write loop; other
    // descriptors write without it.
    std::unique_lock<std::mutex> tracking;
    if (is_terminal(fd)) {
        // The screen follows the bytes in the order they reach the terminal.
        tracking = std::unique_lock(screen_mutex_);
        if (auto size = window_size(fd)) screen_.resize(size->x, size->y);
        screen_.write(utf8);
    }
    std::size_t done = 0;
    while (done < utf8.size()) {
        // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4
        // with 6 left. An interrupted call is repeated from the same offset.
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
