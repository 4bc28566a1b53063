// The colours and emphasis of the wizard's screens.
#pragma once

#include <string>
#include <string_view>

namespace kd::style {

inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view reverse = "\x1b[7m";
inline constexpr std::string_view red = "\x1b[91m";
inline constexpr std::string_view green = "\x1b[92m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[96m";
// The selected row: black on bright green.
inline constexpr std::string_view selected = "\x1b[30;102m";

// The text in a colour, reset after it; plain when the colour is empty.
std::string coloured(std::string_view colour, std::string_view text);
std::string bold_line(std::string_view text);
// The selected row's look, filled with spaces to `width` characters so that it spans the
// whole line.
std::string highlighted(std::string_view text, int width);

}  // namespace kd::style
