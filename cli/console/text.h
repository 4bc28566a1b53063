// Text utilities for console output. Widths are terminal cells: most characters take one, East
// Asian wide characters and emoji two, combining marks none; an escape sequence (ESC up to and
// including the next "m") takes none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

// The cells one character takes on a terminal: 0, 1 or 2.
std::size_t cell_width(char32_t c);
// The cells the text takes, escape sequences counting zero.
std::size_t visible_width(std::string_view text);
// Copies text while it fits in n cells; escape sequences are copied and not counted; a wide
// character that would not fit whole and everything after it is dropped (no ellipsis).
std::string fit_to(std::string_view text, std::size_t n);
// What fits in n cells, then spaces up to exactly n cells.
std::string pad_to(std::string_view text, std::size_t n);
// "…" and the longest end that fits in n-1 cells when the text is wider than n, else the text.
std::string ellipsize_left(std::string_view text, std::size_t n);
// Splits at line breaks, then fills words greedily into lines of the indent followed by words
// joined by single spaces, within width minus the indent's characters (at least 1). A word
// longer than that stands alone, uncut.
std::vector<std::string> wrap(std::string_view text, std::string_view indent, std::size_t width);
// A progress bar of `cells` characters: the nearest whole number of cells (halves away from
// zero) to cells × fraction (clamped to 0..1) are █, the rest ░.
std::string bar(double fraction, std::size_t cells);

// The number of characters (every scalar value counts, escape sequences included).
std::size_t character_count(std::string_view text);
// The bytes of the UTF-8 character starting at `pos` (1 for a byte that starts none).
std::size_t character_length(std::string_view text, std::size_t pos);
// UTF-8 for one scalar value.
std::string utf8(char32_t c);

}  // namespace kd
