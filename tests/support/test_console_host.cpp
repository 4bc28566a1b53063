/*
 * Answers the console and file calls of sys::Host from memory. Text written to the output or error
 * handle is logged and, while the host acts as a console, interpreted by the VtScreen, from which
 * the row, cell and cursor readers take their answers. Input runs the other way: the test queues
 * records and read_console_input takes them off the front. The mutex guards this state, so the
 * program may run on one thread while the test looks on from another. It is not recursive, so a
 * method that holds it must not call another that locks.
 */
#include "tests/support/test_console_host.h"

#include <atomic>

#include "cli/console/text.h"

namespace kd::test {
namespace {

// Standard handle values of the test console.
constexpr sys::Handle std_handles[3] = {0x10, 0x14, 0x18};

// File handles are unique across every test console of the process, so a handle kept by
// process-wide state (the debug trace) never names a file of a later console.
std::atomic<sys::Handle> next_file_handle{0x7000'0000};

}  // namespace

TestConsoleHost::TestConsoleHost(int width, int height) : screen_(width, height) {}

void TestConsoleHost::resize(int width, int height) {
    std::lock_guard lock(mutex_);
    screen_.resize(width, height);
}

// The lock is taken twice, once in resize and once in push_input, and is never held across either
// call. The grid changes before the record is queued, so a program that wakes on the event and
// asks for the screen size already gets the new one.
void TestConsoleHost::push_resize(int width, int height) {
    resize(width, height);
    sys::InputRecord record;
    record.kind = sys::InputRecord::WindowBufferSize;
    record.buffer_size = {static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
    push_input(record);
}

void TestConsoleHost::push_input(const sys::InputRecord& record) {
    std::lock_guard lock(mutex_);
    input_.push_back(record);
}

void TestConsoleHost::push_key(std::uint16_t virtual_key, char16_t character) {
    sys::InputRecord down;
    down.kind = sys::InputRecord::Key;
    down.key_down = true;
    down.virtual_key = virtual_key;
    down.unicode_char = character;
    sys::InputRecord up = down;
    up.key_down = false;
    push_input(down);
    push_input(up);
}

void TestConsoleHost::set_console(bool is_console) {
    std::lock_guard lock(mutex_);
    console_ = is_console;
}

void TestConsoleHost::set_screen_info_fails(bool fails) {
    std::lock_guard lock(mutex_);
    screen_info_fails_ = fails;
}

// The enum value is used directly as an index here and in the other per-handle arrays, so it has
// to follow the order of std_handles, where index 0 is the input handle.
void TestConsoleHost::fail_set_mode(sys::StdHandle which, bool fails) {
    std::lock_guard lock(mutex_);
    set_mode_fails_[static_cast<int>(which)] = fails;
}

void TestConsoleHost::set_window(sys::SmallRect window) {
    std::lock_guard lock(mutex_);
    window_ = window;
}

void TestConsoleHost::set_handle_missing(sys::StdHandle which, bool missing) {
    std::lock_guard lock(mutex_);
    handle_missing_[static_cast<int>(which)] = missing;
}

std::string TestConsoleHost::row(int r) const {
    std::lock_guard lock(mutex_);
    // Tests count rows from 1 and the screen from 0, so row(1) reads screen row 0.
    return screen_.row_text(r - 1);
}

std::vector<std::string> TestConsoleHost::rows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (int r = 0; r < screen_.height(); ++r)
        out.push_back(screen_.row_text(r));
    return out;
}

// Columns are found by stepping over whole UTF-8 characters, not bytes. In a row that starts with
// "é" and then "x", column 2 takes one step of two bytes and returns "x". A column past the end of
// the row gives an empty string. No lock is taken here because row() takes it.
std::string TestConsoleHost::cell(int r, int c) const {
    const std::string text = row(r);
    std::size_t pos = 0;
    for (int i = 1; i < c && pos < text.size(); ++i)
        pos += character_length(text, pos);
    return pos < text.size() ? text.substr(pos, character_length(text, pos)) : std::string();
}

int TestConsoleHost::cursor_row() const {
    std::lock_guard lock(mutex_);
    return screen_.cursor_row() + 1;
}

int TestConsoleHost::cursor_column() const {
    std::lock_guard lock(mutex_);
    return screen_.cursor_column() + 1;
}

bool TestConsoleHost::cursor_visible() const {
    std::lock_guard lock(mutex_);
    return screen_.cursor_visible();
}

std::vector<std::string> TestConsoleHost::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void TestConsoleHost::clear_writes() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

std::uint32_t TestConsoleHost::mode(sys::StdHandle which) const {
    std::lock_guard lock(mutex_);
    return modes_[static_cast<int>(which)];
}

// Trace files are recognised by "/debug." in their path and are visited in path order, since
// files_ is a sorted map. A file's lines keep the order in which they were written.
std::vector<std::string> TestConsoleHost::trace_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, text] : files_) {
        if (path.find("/debug.") == std::string::npos) continue;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // A last line without a newline still counts. Its end becomes the text size, and the
            // start after it then lies past the end, which finishes the loop.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const std::size_t gap = line.find("  ");  // after the time stamp
            // Only the first double space separates stamp from text, so "10:15  disk  ready"
            // yields "disk  ready". A line without one is returned whole.
            out.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
            start = end + 1;
        }
    }
    return out;
}

std::vector<std::pair<sys::CtrlHandler, bool>> TestConsoleHost::ctrl_handler_calls() const {
    std::lock_guard lock(mutex_);
    return ctrl_calls_;
}

Result<std::string> TestConsoleHost::executable_path() {
    return std::string(exe_folder) + "/Korvadisk";
}

// Without GENERIC_WRITE, or with OPEN_EXISTING, the file has to exist already. Otherwise a missing
// file is created empty, and CREATE_ALWAYS also empties an existing one. Share mode and flags play
// no part.
Result<sys::Handle> TestConsoleHost::create_file(const std::string& path, std::uint32_t access,
                                                 std::uint32_t, std::uint32_t disposition,
                                                 std::uint32_t) {
    std::lock_guard lock(mutex_);
    const bool exists = files_.contains(path);
    if (!(access & sys::GENERIC_WRITE) || disposition == sys::OPEN_EXISTING) {
        if (!exists) return fail(win32_error(win32::ERROR_FILE_NOT_FOUND));
    }
    if (disposition == sys::CREATE_ALWAYS || !exists) files_[path].clear();
    const sys::Handle h = next_file_handle.fetch_add(4);
    open_files_[h] = path;
    return h;
}

Result<std::uint32_t> TestConsoleHost::write_file(sys::Handle h, std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    auto it = open_files_.find(h);
    if (it == open_files_.end()) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    // There is no file position: data goes to the end of the file whichever handle writes it, so
    // two handles on one path add to the same text.
    files_[it->second].append(reinterpret_cast<const char*>(data.data()), data.size());
    return static_cast<std::uint32_t>(data.size());
}

void TestConsoleHost::close_handle(sys::Handle h) {
    std::lock_guard lock(mutex_);
    // Only the handle is forgotten. The contents stay in files_, so trace_lines can still read a
    // trace after it was closed.
    open_files_.erase(h);
}

// Takes no lock, as its callers already hold the mutex; it reads nothing but the constant handle
// table.
int TestConsoleHost::index_of(sys::Handle h) const {
    for (int i = 0; i < 3; ++i) {
        if (std_handles[i] == h) return i;
    }
    return -1;
}

sys::Handle TestConsoleHost::std_handle(sys::StdHandle which) {
    std::lock_guard lock(mutex_);
    const int i = static_cast<int>(which);
    return handle_missing_[i] ? sys::invalid_handle : std_handles[i];
}

Result<std::uint32_t> TestConsoleHost::get_console_mode(sys::Handle h) {
    std::lock_guard lock(mutex_);
    const int i = index_of(h);
    if (i < 0 || !console_) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    return modes_[i];
}

Result<void> TestConsoleHost::set_console_mode(sys::Handle h, std::uint32_t mode) {
    std::lock_guard lock(mutex_);
    const int i = index_of(h);
    if (i < 0 || !console_) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    // The failure comes before the assignment, so mode() still reports the previous value
    // afterwards.
    if (set_mode_fails_[i]) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    modes_[i] = mode;
    return {};
}

std::uint32_t TestConsoleHost::console_output_cp() {
    std::lock_guard lock(mutex_);
    return code_page_;
}

Result<void> TestConsoleHost::set_console_output_cp(std::uint32_t code_page) {
    std::lock_guard lock(mutex_);
    code_page_ = code_page;
    return {};
}

Result<sys::ScreenBufferInfo> TestConsoleHost::screen_buffer_info(sys::Handle h) {
    std::lock_guard lock(mutex_);
    const int i = index_of(h);
    // Index 0 is the input handle and -1 an unknown one; neither has a screen buffer.
    if (i < 1 || !console_ || screen_info_fails_)
        return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    sys::ScreenBufferInfo info;
    info.size = {static_cast<std::int16_t>(screen_.width()),
                 static_cast<std::int16_t>(screen_.height())};
    // The rectangle's edges are inclusive, hence the minus one: an 80 by 25 screen gives right 79
    // and bottom 24.
    info.window =
        window_.value_or(sys::SmallRect{0, 0, static_cast<std::int16_t>(screen_.width() - 1),
                                        static_cast<std::int16_t>(screen_.height() - 1)});
    // The screen counts its cursor from its own top left corner, while the reply counts from that
    // of the buffer. With a window whose top is 100, screen row 3 is reported as row 103.
    info.cursor = {static_cast<std::int16_t>(screen_.cursor_column() + info.window.left),
                   static_cast<std::int16_t>(screen_.cursor_row() + info.window.top)};
    return info;
}

Result<sys::InputRecord> TestConsoleHost::read_console_input(sys::Handle h) {
    std::lock_guard lock(mutex_);
    if (index_of(h) != 0 || !console_) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    // No more input arranged by the test: the read fails rather than block.
    if (input_.empty()) return fail(win32_error(win32::ERROR_BROKEN_PIPE));
    sys::InputRecord record = input_.front();
    input_.pop_front();
    return record;
}

Result<void> TestConsoleHost::set_console_ctrl_handler(sys::CtrlHandler handler, bool add) {
    std::lock_guard lock(mutex_);
    // The registration is only recorded. Nothing here calls the handler, so a test that wants a
    // Ctrl event takes the handler from ctrl_handler_calls and calls it.
    ctrl_calls_.emplace_back(handler, add);
    return {};
}

Result<void> TestConsoleHost::write_text(sys::Handle h, std::string_view utf8) {
    std::lock_guard lock(mutex_);
    const int i = index_of(h);
    if (i < 1) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    // The write is logged even when the handles stand for pipes or files, so tests can check
    // redirected output; the screen then stays as it was.
    writes_.emplace_back(utf8);
    if (console_) screen_.write(utf8);
    return {};
}

// The scope owns the host, and host_ is a plain pointer for the test's access. host_ must stay
// declared before scope_, because members are initialised in declaration order and scope_ is built
// from it.
ScopedTestConsole::ScopedTestConsole(int width, int height)
    : host_(new TestConsoleHost(width, height)), scope_(std::unique_ptr<sys::Host>(host_)) {}

}  // namespace kd::test
