/*
 * Puts text on the console, either as plain lines or, while the status row is non-zero, into a
 * framed view drawn with VT sequences. begin_run measures the console, publishes a layout and
 * draws the frame. With the frame up, say, set_status and draw_pinned call reflow before they read
 * that layout, so a changed window size rebuilds the view first. Layout fields and flags are
 * atomics, while the header function, the pinned rows and the held messages each have a mutex.
 * After end_run, say prints plain lines again.
 */
#include "cli/console/screen.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/console/console_flags.h"
#include "cli/console/wizard_screen.h"
#include "core/diag/trace.h"
#include "platform/sys.h"

namespace kd {
namespace {

// The lines of a text: split at line feeds (a CR before one is dropped); an empty text is one
// empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the given text, which must outlive them. A text that ends in a line
    // feed gives a last empty line: "a\n" becomes "a" and "".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string describe_output_console() {
    sys::Host& h = sys::host();
    const sys::Handle out = h.std_handle(sys::StdHandle::Output);
    if (out == sys::invalid_handle) return "no output handle";
    auto mode = h.get_console_mode(out);
    if (!mode) return "not a console";
    return fmt::format("mode=0x{:04x} vt={}", *mode,
                       (*mode & sys::ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

}  // namespace

Layout Screen::layout() const {
    Layout l;
    l.width = width_.load();
    l.height = height_.load();
    l.header_rows = header_rows_.load();
    l.panel_top = panel_top_.load();
    l.panel_bottom = panel_bottom_.load();
    l.first_inner_row = first_inner_row_.load();
    l.pinned_rows = pinned_rows_.load();
    l.region_top = region_top_.load();
    l.region_bottom = region_bottom_.load();
    l.status_row = status_row_.load();
    l.panel_width = panel_width_.load();
    l.panel_left = panel_left_.load();
    return l;
}

void Screen::publish(const Layout& l) {
    width_.store(l.width);
    height_.store(l.height);
    header_rows_.store(l.header_rows);
    panel_top_.store(l.panel_top);
    panel_bottom_.store(l.panel_bottom);
    first_inner_row_.store(l.first_inner_row);
    pinned_rows_.store(l.pinned_rows);
    region_top_.store(l.region_top);
    region_bottom_.store(l.region_bottom);
    panel_width_.store(l.panel_width);
    panel_left_.store(l.panel_left);
    status_row_.store(l.status_row);  // last: the frame is up once everything else is set
}

void Screen::clear_frame_fields() {
    status_row_.store(0);
    panel_top_.store(0);
    pinned_rows_.store(0);
}

std::vector<std::string> Screen::scrollback() const {
    std::lock_guard lock(scrollback_mutex_);
    return {scrollback_.begin(), scrollback_.end()};
}

void Screen::begin_run(const std::vector<std::string>& header) {
    // The lambda owns a copy of the header, because reflow may ask for it long after the caller's
    // vector is gone.
    begin_run([header](int) { return header; });
}

void Screen::begin_run(const HeaderForWidth& header_for_width) {
    if (!vt_available()) return;
    const ConsoleSize size = measure_console();
    const std::vector<std::string> header = header_for_width(size.width);
    const int n = static_cast<int>(header.size());
    if (!frame_fits(size.width, size.height, n)) {
        trace(fmt::format("begin_run declined: {}x{} is too small for {} header rows", size.width,
                          size.height, n));
        return;
    }
    const Layout l = compute_layout(size.width, size.height, n);

    std::string top = "\x1b[2J\x1b[H";
    for (const std::string& line : header)
        top += line + "\r\n";
    write_console(top);

    // A rebuild after a resize keeps the state that was set during the run, and only a new run
    // starts as Running.
    if (!in_reflow_.load()) state_.store(FrameState::Running);
    // The layout must be published before the drawing below, since draw_frame, set_status and say
    // read it back and treat a zero status row as no frame.
    publish(l);
    trace(fmt::format(
        "begin_run {}x{} header={} panel={}..{} region={}..{} status={} panel_left={} "
        "panel_width={} {}",
        l.width, l.height, n, l.panel_top, l.panel_bottom, l.region_top, l.region_bottom,
        l.status_row, l.panel_left, l.panel_width, describe_output_console()));
    // Stored before set_status is called, because that calls reflow, which would compare the
    // console with the sizes of the previous layout and start a rebuild.
    width_at_layout_.store(size.width);
    height_at_layout_.store(size.height);
    {
        std::lock_guard lock(header_mutex_);
        header_for_width_ = header_for_width;
    }

    write_console(frame_background(l));
    draw_frame();
    set_status("");
    // Limits scrolling to the region's rows. Setting the margins also moves the cursor to the home
    // position, so it is then placed on the region's first row.
    write_console(
        fmt::format("\x1b[{};{}r\x1b[{};1H", l.region_top, l.region_bottom, l.region_top));

    // Every region row gets the panel sides at once.
    const std::uint8_t saved = no_record_.exchange(1);
    for (int i = 0; i < l.region_height(); ++i)
        say("");
    no_record_.store(saved);
}

void Screen::say(std::string_view text) {
    if (!frame_up()) {
        // The exchange tests and clears the flag in one step, so of several threads only one ends
        // the open line.
        std::string plain = line_open_.exchange(false) ? "\n" : "";
        plain += text;
        plain += '\n';
        write_console(plain);
        return;
    }
    reflow();
    const Layout l = layout();

    std::string out;
    sys::Host& h = sys::host();
    if (auto info = h.screen_buffer_info(h.std_handle(sys::StdHandle::Output))) {
        // A cursor left below the region (by a prompt, say) is brought back into it.
        const int row = info->cursor.y - info->window.top + 1;
        // A line feed on the region's bottom row scrolls the region and frees that row for the new
        // text.
        if (row > l.region_bottom) out += fmt::format("\x1b[{};1H\n", l.region_bottom);
    }
    if (!no_record_.load()) push_scrollback(text);

    const std::string side = region_side(l, state_.load(), phase_.load());
    // ESC 7 and ESC 8 save and restore the cursor, so drawing the empty row does not move the
    // place where the next line goes. The literals are split because a digit directly after \x1b
    // would be read as part of the hex escape.
    const std::string bottom_row =
        "\x1b"
        "7\r" +
        framed_line(l, "", side) +
        "\x1b"
        "8";
    for (std::string_view line : split_lines(text)) {
        // From the row's first column, wherever a key echoed by the terminal left the cursor.
        out += '\r';
        out += framed_line(l, line, side);
        out += '\n';
        out += bottom_row;  // the new bottom row shows the panel sides at once
    }
    write_console(out);
}

void Screen::rewrite_line(std::string_view text) {
    // Erasing to the end of the line keeps the tail of a longer earlier text from showing behind a
    // shorter one.
    write_console("\r\x1b[K" + std::string(text));
    line_open_.store(true);
}

void Screen::end_line() {
    if (line_open_.exchange(false)) write_console("\n");
}

void Screen::push_scrollback(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::lock_guard lock(scrollback_mutex_);
    for (std::string_view line : lines)
        scrollback_.emplace_back(line);
    // Trimmed after the whole text is added: three lines on top of 399 make 402, and the two
    // oldest go.
    while (scrollback_.size() > scrollback_limit)
        scrollback_.pop_front();
}

void Screen::set_status(std::string_view text) {
    reflow();
    if (!frame_up()) return;
    write_console(status_drawing(layout(), text));
}

void Screen::set_attention(std::string_view text) {
    if (!frame_up()) return;
    set_status(fmt::format("  \x1b[33m{}\x1b[0m", text));
}

void Screen::draw_pinned(const std::vector<std::string>& lines) {
    reflow();
    const Layout l = layout();
    if (l.status_row == 0 || l.pinned_rows == 0) return;
    {
        std::lock_guard lock(pinned_mutex_);
        // The copy lets reflow draw the same rows again after a resize.
        if (pinned_ != lines) pinned_ = lines;
    }
    write_console(pinned_drawing(l, lines, state_.load()));
}

void Screen::draw_frame() {
    const Layout l = layout();
    if (l.status_row == 0) return;
    write_console(frame_box(l, state_.load(), phase_.load()));
}

void Screen::reflow() {
    // begin_run, say and draw_pinned, all used below, lead back here, and the flag stops them from
    // starting another rebuild.
    if (!frame_up() || in_reflow_.load()) return;
    const ConsoleSize size = measure_console();
    const int was_width = width_at_layout_.load();
    const int was_height = height_at_layout_.load();
    if (size.width == was_width && size.height == was_height) return;
    // Several threads can notice the new size at once. The one that finds the flag clear rebuilds,
    // and the others return.
    if (in_reflow_.exchange(true)) return;

    HeaderForWidth header;
    {
        std::lock_guard lock(header_mutex_);
        // Copied out because begin_run locks the same mutex to store the function, and std::mutex
        // cannot be locked twice by one thread.
        header = header_for_width_;
    }
    trace(fmt::format("reflow: was {}x{}, now {}x{}", was_width, was_height, size.width,
                      size.height));
    begin_run(header);

    // A too-small console leaves the old layout in place; the replay runs against it.
    const auto keep = static_cast<std::size_t>(std::max(0, layout().region_height()));
    std::vector<std::string> replay;
    {
        std::lock_guard lock(scrollback_mutex_);
        // Only as many lines as the region has rows are replayed: a region of 13 rows takes the
        // newest 13.
        const std::size_t count = std::min({scrollback_limit, keep, scrollback_.size()});
        replay.assign(scrollback_.end() - static_cast<std::ptrdiff_t>(count), scrollback_.end());
    }
    // These lines are already in the scrollback, and recording them again would double them with
    // each resize.
    no_record_.store(1);
    for (const std::string& line : replay)
        say(line);
    no_record_.store(0);

    std::vector<std::string> pinned;
    {
        std::lock_guard lock(pinned_mutex_);
        // draw_pinned takes this mutex itself, so the rows are copied and the lock is released
        // first.
        pinned = pinned_;
    }
    if (!pinned.empty()) draw_pinned(pinned);
    in_reflow_.store(false);
}

void Screen::end_run() {
    if (!frame_up()) return;
    // ESC[r gives scrolling back to the whole window. Without it, later plain lines would still be
    // confined by the region's margins. The cursor then goes to the last row, which is erased.
    write_console(fmt::format("\x1b[r\x1b[{};1H\x1b[2K", console_height()));
    status_row_.store(0);
}

Screen& screen() {
    // Never destroyed: messages may still come from other threads while the process ends.
    static Screen* instance = new Screen;
    return *instance;
}

void say(std::string_view text) {
    screen().say(text);
}

void mark_console_reset() {
    screen().clear_frame_fields();
    clear_wizard_screen_flags();
}

}  // namespace kd
