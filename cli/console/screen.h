// The Screen: the program's single way of putting text on the console. Plain lines while no
// run is shown; during a run, a framed view with a fixed header, an animated panel box, an
// optional pinned block, a scrolling log region and a status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console/console_io.h"
#include "cli/console/frame_drawing.h"
#include "cli/console/layout.h"

namespace kd {

class Screen {
  public:
    // The newest message lines held for rebuilding the view after a resize.
    static constexpr std::size_t scrollback_limit = 400;

    // The header lines for a console `width` columns wide.
    using HeaderForWidth = std::function<std::vector<std::string>(int width)>;

    // Lays out and draws the framed view with these header lines; does nothing without VT
    // output, and declines (debug-trace line) when the console is too small.
    void begin_run(const std::vector<std::string>& header);
    // The same with header lines made for the console's width, now and after every resize, so
    // that a header drawn edge to edge still fits the window.
    void begin_run(const HeaderForWidth& header_for_width);
    // Prints a text (which may hold line breaks): into the log region when the frame is up,
    // else as plain lines. Safe from any thread.
    void say(std::string_view text);
    // With the frame down: rewrites the current line in place, leaving it open; the next
    // `say` or `end_line` ends it first, so nothing is printed onto it.
    void rewrite_line(std::string_view text);
    // Ends a line left open by `rewrite_line`; nothing otherwise.
    void end_line();
    void set_status(std::string_view text);
    // The status line as an attention message in yellow.
    void set_attention(std::string_view text);
    // Stores and draws the six pinned rows (when the layout has them).
    void draw_pinned(const std::vector<std::string>& lines);
    // Redraws the panel box in the colour of the frame state at the current phase.
    void draw_frame();
    // Rebuilds the view when the console's size differs from the size at layout.
    void reflow();
    // Takes the frame down; later messages are plain lines again.
    void end_run();

    void set_frame_state(FrameState state) { state_.store(state); }
    FrameState frame_state() const { return state_.load(); }
    // One animation step (the progress display, before `draw_frame`).
    void advance_phase() { phase_.fetch_add(1); }
    std::int64_t phase() const { return phase_.load(); }

    bool frame_up() const { return status_row_.load() != 0; }
    int panel_left() const { return panel_left_.load(); }
    // The published layout; its status row is 0 while the frame is down.
    Layout layout() const;
    // Marks the frame down without writing anything (status row, panel top and pinned rows 0).
    void clear_frame_fields();
    // A copy of the held message lines, oldest first.
    std::vector<std::string> scrollback() const;

  private:
    void publish(const Layout& l);
    void push_scrollback(std::string_view text);

    // Layout fields, published by begin_run; "frame up" is a non-zero status row.
    std::atomic<int> width_{0}, height_{0}, header_rows_{0}, panel_top_{0}, panel_bottom_{0},
        first_inner_row_{0}, pinned_rows_{0}, region_top_{0}, region_bottom_{0}, status_row_{0},
        panel_width_{0}, panel_left_{0};
    std::atomic<int> width_at_layout_{0}, height_at_layout_{0};

    std::atomic<FrameState> state_{FrameState::Running};
    std::atomic<std::int64_t> phase_{0};
    std::atomic<bool> in_reflow_{false};
    std::atomic<std::uint8_t> no_record_{0};
    std::atomic<bool> line_open_{false};

    // Each lock guards only the copy or replacement of its list, never a console write.
    mutable std::mutex header_mutex_;
    HeaderForWidth header_for_width_;
    mutable std::mutex pinned_mutex_;
    std::vector<std::string> pinned_;
    mutable std::mutex scrollback_mutex_;
    std::deque<std::string> scrollback_;
};

// The process's one Screen.
Screen& screen();
// Prints through the process's Screen: the only way text reaches standard output.
void say(std::string_view text);

// Called by the crash report: marks the framed view down and the wizard's screen flags
// cleared, writing nothing.
void mark_console_reset();

}  // namespace kd
