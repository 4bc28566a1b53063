/*
 * Measures, cuts, pads and wraps UTF-8 text by the terminal cells it fills. The walks share the
 * same steps: character_length gives the bytes to move on, cells_at the cells they fill, and
 * escape_length skips a colour sequence. Malformed bytes are taken one at a time as one cell each,
 * so a walk moves forward on any input, and what fit_to cuts agrees with what visible_width
 * measures. Nothing is kept between calls.
 */
#include "cli/console/text.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/utf8.h"

namespace kd {
namespace {

constexpr char esc = '\x1b';

// Bytes of the escape sequence at `pos`: up to and including the next "m", or the rest.
std::size_t escape_length(std::string_view text, std::size_t pos) {
    // With no "m" left the length reaches exactly to the end of the text, so a caller that adds it
    // to pos stops there.
    const std::size_t m = text.find('m', pos + 1);
    return m == std::string_view::npos ? text.size() - pos : m + 1 - pos;
}

// Both ends are included. in_ranges searches by halves, so a table must stay sorted by first, with
// no overlaps inside it.
struct Range {
    char32_t first, last;
};

// Marks that combine with the character before them, and characters that take no cell.
constexpr Range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji a terminal draws two cells wide.
constexpr Range double_width[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
    // Finds the first range that starts after c; only the one before it can hold c. For U+0301
    // that is 0x0300..0x036F, a match; U+0370 lands on the same range but lies past its last. A
    // character below the whole table has no range before it.
    const auto it = std::ranges::upper_bound(ranges, c, {}, &Range::first);
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// The cells of the character at `pos` (`length` bytes); a byte that starts no character is
// shown as one cell.
std::size_t cells_at(std::string_view text, std::size_t pos, std::size_t length) {
    const Utf8Sequence seq = decode_utf8(text.substr(pos, length), 0);
    if (seq.status != Utf8Sequence::Status::Valid) return 1;
    return cell_width(seq.code_point);
}

}  // namespace

std::size_t cell_width(char32_t c) {
    // Zero width has to be tested first, because the tables overlap: the combining mark U+3099
    // also lies in the wide range 0x3041..0x33FF and would otherwise take two cells.
    if (in_ranges(zero_width, c)) return 0;
    if (in_ranges(double_width, c)) return 2;
    return 1;
}

// pos must be inside the text. The lead byte gives the length, 0xE5 for example 3, but a sequence
// cut short or with a wrong following byte counts as 1. The result is at least 1, which the loops
// rely on to end.
std::size_t character_length(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if ((b & 0xE0) == 0xC0) {
        length = 2;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
    }
    if (pos + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += character_length(text, pos))
        ++count;
    return count;
}

std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::size_t visible_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == esc) {
            pos += escape_length(text, pos);
        } else {
            const std::size_t length = character_length(text, pos);
            width += cells_at(text, pos, length);
            pos += length;
        }
    }
    return width;
}

std::string fit_to(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        // Escapes skip the width check, so they are still copied once n cells are full, up to the
        // first character that does not fit. A colour reset after that point is lost:
        // "\x1b[91mhello\x1b[0m" cut to 3 leaves the colour on.
        if (text[pos] == esc) {
            length = escape_length(text, pos);
        } else {
            length = character_length(text, pos);
            const std::size_t cells = cells_at(text, pos, length);
            // A combining mark stays with its character; a wide one that would straddle the
            // edge is left out whole.
            if (used + cells > n) break;
            used += cells;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string pad_to(std::string_view text, std::size_t n) {
    std::string out = fit_to(text, n);
    // The subtraction cannot wrap below zero, as fit_to keeps at most n cells. "备份盘" in 5 cells
    // keeps two characters, 4 cells, and gets one space.
    out.append(n - visible_width(out), ' ');
    return out;
}

std::string ellipsize_left(std::string_view text, std::size_t n) {
    if (visible_width(text) <= n) return std::string(text);
    // Keeps n - 1 below from wrapping around.
    if (n == 0) return {};
    // The longest end that fits beside the ellipsis, whole characters only.
    std::size_t start = text.size();
    std::size_t used = 0;
    // Steps back a character at a time, passing over continuation bytes to find its lead byte.
    // "共享文件夹" with n = 6 has 5 cells beside the ellipsis: the last two characters use 4, a third
    // would make 6, so the result is "…件夹".
    while (start > 0) {
        std::size_t begin = start - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        // When the lead byte does not account for all the bytes passed over, each byte counts as
        // one cell, as in visible_width.
        const std::size_t length = character_length(text, begin);
        const std::size_t cells =
            length == start - begin ? cells_at(text, begin, length) : start - begin;
        if (used + cells > n - 1) break;
        used += cells;
        start = begin;
    }
    return "…" + std::string(text.substr(start));
}

std::vector<std::string> wrap(std::string_view text, std::string_view indent, std::size_t width) {
    const std::size_t indent_width = character_count(indent);
    // Compared before subtracting, since the sizes are unsigned: an indent of 4 in a width of 3
    // gives 1, not a huge number.
    const std::size_t usable = width > indent_width + 1 ? width - indent_width : 1;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);

        std::string line;
        std::size_t line_width = 0;
        bool has_word = false;
        std::size_t pos = 0;
        while (pos < paragraph.size()) {
            if (paragraph[pos] == ' ' || paragraph[pos] == '\t') {
                ++pos;
                continue;
            }
            std::size_t word_end = pos;
            while (word_end < paragraph.size() && paragraph[word_end] != ' ' &&
                   paragraph[word_end] != '\t')
                ++word_end;
            const std::string_view word = paragraph.substr(pos, word_end - pos);
            const std::size_t word_width = visible_width(word);
            // With 10 usable cells "the quick" takes 9, and "brown" would make 15, so it opens a
            // new line. Without has_word, an overlong word at the start of a line would first push
            // an empty one.
            if (has_word && line_width + 1 + word_width > usable) {
                lines.push_back(std::string(indent) + line);
                line.clear();
                line_width = 0;
                has_word = false;
            }
            if (has_word) {
                line += ' ';
                ++line_width;
            }
            line += word;
            line_width += word_width;
            has_word = true;
            pos = word_end;
        }
        // Pushed even without a word, so an empty paragraph, an empty text or a final line break
        // gives a line of just the indent.
        lines.push_back(std::string(indent) + line);
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

std::string bar(double fraction, std::size_t cells) {
    if (!(fraction > 0)) fraction = 0;  // also NaN
    fraction = std::min(fraction, 1.0);
    const auto filled = std::min(
        cells, static_cast<std::size_t>(std::lround(static_cast<double>(cells) * fraction)));
    std::string out;
    for (std::size_t i = 0; i < cells; ++i)
        out += i < filled ? "█" : "░";
    return out;
}

}  // namespace kd
