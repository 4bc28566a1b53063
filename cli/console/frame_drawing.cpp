/*
 * Builds each drawing of the framed view as one string of escape sequences and text, and writes
 * nothing itself. Whole drawings move the cursor by absolute position and are wrapped in a cursor
 * save and restore, so the caller's cursor stays where it was. Panel rows go through framed_line,
 * while the box's edges and sides take their dashes from the phase, which the caller advances.
 */
#include "cli/console/frame_drawing.h"

#include <fmt/format.h>

#include "cli/console/text.h"

namespace kd {
namespace {

constexpr std::string_view reset = "\x1b[0m";
// Split in two because a hex escape takes every hex digit that follows: "\x1b7" would be read as
// one number.
constexpr std::string_view save_cursor =
    "\x1b"
    "7";
constexpr std::string_view restore_cursor =
    "\x1b"
    "8";

// The remainder of a negative number is negative in C++, and the phase is negated or subtracted
// here. Adding 5 brings it back to 0 to 4, so -1 gives 4.
int mod5(std::int64_t v) {
    return static_cast<int>(((v % 5) + 5) % 5);
}

std::string repeat(std::string_view s, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += s;
    return out;
}

// A negative count gives an empty string; without the clamp it would become a huge size.
std::string spaces(int count) {
    return std::string(static_cast<std::size_t>(std::max(0, count)), ' ');
}

// Rows and columns count from 1.
std::string move_to(int row, int column) {
    return fmt::format("\x1b[{};{}H", row, column);
}

// A top or bottom edge of the panel box at `row`.
std::string box_edge(const Layout& l, FrameState state, std::int64_t offset, int row,
                     std::string_view left_corner, std::string_view right_corner) {
    std::string out =
        move_to(row, 1) + "\x1b[2K" + std::string(green_bar) + spaces(l.panel_left - 1);
    out += frame_colour(state);
    out += left_corner;
    for (int i = 0; i < l.panel_width; ++i) {
        // Three dashes, then two blanks: with offset 0, columns 0 to 2 are drawn and 3 and 4 are
        // gaps. A growing offset moves the pattern left.
        const bool gap = state == FrameState::Running && mod5(offset + i) >= 3;
        out += gap ? " " : "─";
    }
    out += right_corner;
    out += reset;
    out += spaces(l.right_margin());
    out += green_bar;
    return out;
}

}  // namespace

std::string_view frame_colour(FrameState state) {
    switch (state) {
        case FrameState::Running:
            return "\x1b[94m";
        case FrameState::Done:
            return "\x1b[92m";
        case FrameState::Failed:
            return "\x1b[91m";
    }
    // Reached only for a value outside the enumerators.
    return "\x1b[94m";
}

std::string box_side(FrameState state, std::int64_t phase, int k, bool left) {
    bool solid = true;
    if (state == FrameState::Running) solid = mod5(left ? k + phase : k - phase) <= 2;
    return fmt::format("{}{}{}", frame_colour(state), solid ? "│" : " ", reset);
}

std::string region_side(const Layout& layout, FrameState state, std::int64_t phase) {
    return box_side(state, phase, layout.region_bottom - layout.panel_top, true);
}

// The prefix must be the very first characters, so text that already starts with an escape
// sequence keeps its own colour.
std::string colour_by_prefix(std::string_view text) {
    if (text.starts_with("error:") || text.starts_with("refused"))
        return fmt::format("\x1b[91m{}{}", text, reset);
    if (text.starts_with("warning:")) return fmt::format("\x1b[33m{}{}", text, reset);
    return std::string(text);
}

std::string framed_line(const Layout& l, std::string_view text, std::string_view side) {
    const int text_width = l.panel_width - 2;
    // Colour goes on before the cut, so the filler is counted from the visible width and not from
    // the bytes.
    const std::string fitted = fit_to(colour_by_prefix(text), static_cast<std::size_t>(text_width));
    const int filler = text_width - static_cast<int>(visible_width(fitted));
    std::string out(green_bar);
    out += spaces(l.panel_left - 1);
    out += side;
    out += ' ';
    out += fitted;
    // Ends any colour the text still has open before the filler and the side are drawn.
    out += reset;
    out += spaces(filler);
    out += ' ';
    out += side;
    out += spaces(l.right_margin());
    out += green_bar;
    return out;
}

std::string frame_background(const Layout& l) {
    std::string out(save_cursor);
    // Stops one row short of the bottom, which status_drawing fills with the frame's lower edge.
    // Two bars and width - 3 blanks leave the last column free: 79 columns for a width of 80.
    for (int row = l.header_rows + 1; row <= l.height - 1; ++row) {
        out += move_to(row, 1) + "\x1b[2K";
        out += green_bar;
        out += spaces(l.width - 3);
        out += green_bar;
    }
    out += restore_cursor;
    return out;
}

// Redraws only the edges and the two side columns, so text inside the panel stays. As the phase
// grows, the dashes run right along the top, down the right side, left along the bottom and up the
// left side.
std::string frame_box(const Layout& l, FrameState state, std::int64_t phase) {
    std::string out(save_cursor);
    // The top edge's dashes move against the bottom edge's.
    out += box_edge(l, state, -phase, l.panel_top, "┌", "┐");
    const std::string colour(frame_colour(state));
    for (int row = l.panel_top + 1; row < l.panel_bottom; ++row) {
        const int k = row - l.panel_top;
        // The outer bar and the margin take columns 1 to panel_left, so the left side is one
        // further on. With panel_left 3 and panel_width 70 the sides stand in columns 4 and 75.
        out += move_to(row, l.panel_left + 1) + box_side(state, phase, k, true);
        out += move_to(row, l.panel_left + l.panel_width + 2) + box_side(state, phase, k, false);
    }
    out += box_edge(l, state, phase, l.panel_bottom, "└", "┘");
    out += restore_cursor;
    return out;
}

std::string status_drawing(const Layout& l, std::string_view text) {
    const auto width = static_cast<std::size_t>(l.width - 3);
    const std::string fitted = fit_to(text, width);
    std::string out(save_cursor);
    out += move_to(l.status_row, 1) + "\x1b[2K";
    out += green_bar;
    out += fitted;
    out += reset;
    // The subtraction is unsigned, so it relies on fit_to keeping the text within width.
    out += spaces(static_cast<int>(width - visible_width(fitted)));
    out += green_bar;
    out += move_to(l.height, 1) + "\x1b[2K";
    out += "\x1b[92m└" + repeat("─", l.width - 3) + "┘";
    out += reset;
    out += restore_cursor;
    return out;
}

std::string pinned_drawing(const Layout& l, const std::vector<std::string>& lines,
                           FrameState state) {
    // These sides are solid in every state, unlike those of box_side.
    const std::string side = fmt::format("{}│{}", frame_colour(state), reset);
    std::string out(save_cursor);
    // Six rows are drawn whatever the list holds: missing lines come out blank and clear older
    // text, and lines past the sixth are ignored.
    for (int i = 0; i < 6; ++i) {
        const std::string_view line = static_cast<std::size_t>(i) < lines.size()
                                          ? std::string_view(lines[static_cast<std::size_t>(i)])
                                          : std::string_view();
        out += move_to(l.first_inner_row + i, 1) + framed_line(l, line, side);
    }
    // Two columns shorter than the text width, so framed_line fills the rest with blanks.
    const std::string separator = "\x1b[2m" + repeat("─", l.panel_width - 4) + std::string(reset);
    out += move_to(l.first_inner_row + 6, 1) + framed_line(l, separator, side);
    out += restore_cursor;
    return out;
}

}  // namespace kd
