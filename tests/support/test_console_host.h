// A host whose console is an in-memory terminal of a given size: what the program writes is
// interpreted into a grid of cells that tests read back row by row, input records are queued
// by the test, and files live in memory (so the debug trace can be read back).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/emulated/vt_screen.h"
#include "platform/sys.h"

namespace kd::test {

class TestConsoleHost : public sys::Host {
  public:
    // The executable lies in this in-memory folder; the debug trace is written there.
    static constexpr const char* exe_folder = "/test-console";

    TestConsoleHost(int width, int height);

    // --- what the test arranges
    // The terminal window changes size (no input record is queued: see push_resize).
    void resize(int width, int height);
    // Resizes and queues the window-size event the console would deliver.
    void push_resize(int width, int height);
    void push_input(const sys::InputRecord& record);
    // A key press: key-down then key-up records.
    void push_key(std::uint16_t virtual_key, char16_t character = 0);
    // Standard handles that are pipes or files: modes and screen information fail.
    void set_console(bool is_console);
    // GetConsoleScreenBufferInfo fails while the console otherwise works.
    void set_screen_info_fails(bool fails);
    // SetConsoleMode fails on this handle.
    void fail_set_mode(sys::StdHandle which, bool fails);
    void set_window(sys::SmallRect window);  // an explicit window rectangle
    // GetStdHandle gives no handle for this one.
    void set_handle_missing(sys::StdHandle which, bool missing);

    // --- what the test reads back
    // Row r (1-based) of the screen, every cell (blank cells are spaces).
    std::string row(int r) const;
    std::vector<std::string> rows() const;
    // The character in row r, column c (both 1-based), as UTF-8.
    std::string cell(int r, int c) const;
    // 1-based cursor position.
    int cursor_row() const;
    int cursor_column() const;
    bool cursor_visible() const;
    // Every write to standard output or error, in order.
    std::vector<std::string> writes() const;
    void clear_writes();
    std::uint32_t mode(sys::StdHandle which) const;
    // The texts of the debug-trace lines written so far (without their time stamps).
    std::vector<std::string> trace_lines() const;
    // The control handler registrations, in order: handler and add.
    std::vector<std::pair<sys::CtrlHandler, bool>> ctrl_handler_calls() const;

    // --- sys::Host
    Result<std::string> executable_path() override;
    Result<sys::Handle> create_file(const std::string& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t disposition,
                                    std::uint32_t flags) override;
    Result<std::uint32_t> write_file(sys::Handle h, std::span<const std::byte> data) override;
    void close_handle(sys::Handle h) override;

    sys::Handle std_handle(sys::StdHandle which) override;
    Result<std::uint32_t> get_console_mode(sys::Handle h) override;
    Result<void> set_console_mode(sys::Handle h, std::uint32_t mode) override;
    std::uint32_t console_output_cp() override;
    Result<void> set_console_output_cp(std::uint32_t code_page) override;
    Result<sys::ScreenBufferInfo> screen_buffer_info(sys::Handle h) override;
    Result<sys::InputRecord> read_console_input(sys::Handle h) override;
    Result<void> set_console_ctrl_handler(sys::CtrlHandler handler, bool add) override;
    Result<void> write_text(sys::Handle h, std::string_view utf8) override;

  private:
    int index_of(sys::Handle h) const;  // 0, 1, 2 for the standard handles, else -1

    mutable std::mutex mutex_;
    emulated::VtScreen screen_;
    std::optional<sys::SmallRect> window_;
    std::deque<sys::InputRecord> input_;
    std::vector<std::string> writes_;
    std::uint32_t modes_[3] = {0x1F7, 0x3, 0x3};
    bool set_mode_fails_[3] = {false, false, false};
    bool handle_missing_[3] = {false, false, false};
    bool console_ = true;
    bool screen_info_fails_ = false;
    std::uint32_t code_page_ = 437;
    std::vector<std::pair<sys::CtrlHandler, bool>> ctrl_calls_;
    std::map<std::string, std::string> files_;
    std::map<sys::Handle, std::string> open_files_;
};

// Installs a TestConsoleHost for the lifetime of the object.
class ScopedTestConsole {
  public:
    ScopedTestConsole(int width, int height);
    TestConsoleHost& operator*() const { return *host_; }
    TestConsoleHost* operator->() const { return host_; }

  private:
    TestConsoleHost* host_;
    sys::ScopedHost scope_;
};

}  // namespace kd::test
