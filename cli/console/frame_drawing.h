// The drawings of the framed run view, built as complete buffers from the layout, the frame's
// state and the animation phase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console/layout.h"

namespace kd {

// Colour and animation of the panel box.
enum class FrameState { Running, Done, Failed };

// ESC[92m │ ESC[0m: the outer frame's sides.
inline constexpr std::string_view green_bar = "\x1b[92m│\x1b[0m";

std::string_view frame_colour(FrameState state);

// A coloured side of the panel box at row offset k below the panel top. While running, the
// left side shows │ when (k + phase) mod 5 is 0, 1 or 2, the right side when (k − phase) is.
std::string box_side(FrameState state, std::int64_t phase, int k, bool left);
// The side string of the log region's rows: the left side at the region's bottom row.
std::string region_side(const Layout& layout, FrameState state, std::int64_t phase);

// A message coloured by its prefix: "error:" and "refused" red, "warning:" yellow.
std::string colour_by_prefix(std::string_view text);
// One framed row of the panel: the text cut and filled to the panel's text width between two
// side strings, inside the outer frame.
std::string framed_line(const Layout& layout, std::string_view text, std::string_view side);

// Every row below the header blanked inside the outer frame (wrapped in ESC7 … ESC8).
std::string frame_background(const Layout& layout);
// The panel box: edges with their moving dashes and both sides (wrapped in ESC7 … ESC8).
std::string frame_box(const Layout& layout, FrameState state, std::int64_t phase);
// The status row and the frame's bottom edge (wrapped in ESC7 … ESC8).
std::string status_drawing(const Layout& layout, std::string_view text);
// The six pinned rows and their dim separator (wrapped in ESC7 … ESC8).
std::string pinned_drawing(const Layout& layout, const std::vector<std::string>& lines,
                           FrameState state);

}  // namespace kd
