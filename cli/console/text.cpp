#include "cli/console/text.h"

#include <algorithm>
#include <cmath>

#include "platform/utf8.h"

namespace kd {
namespace {

constexpr char esc = '\x1b';

// Bytes of the escape sequence at `pos`: up to and including the next "m", or the rest.
std::size_t escape_length(std::string_view text, std::size_t pos) {
    const std::size_t m = text.find('m', pos + 1);
    return m == std::string_view::npos ? text.size() - pos : m + 1 - pos;
}

// Byte offset of the character with index `skip`.
std::size_t offset_of_character(std::string_view text, std::size_t skip) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < skip && pos < text.size(); ++i)
        pos += character_length(text, pos);
    return pos;
}

}  // namespace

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
            pos += character_length(text, pos);
            ++width;
        }
    }
    return width;
}

std::string fit_to(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        if (text[pos] == esc) {
            length = escape_length(text, pos);
        } else {
            if (copied == n) break;
            length = character_length(text, pos);
            ++copied;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string pad_to(std::string_view text, std::size_t n) {
    std::string out(text.substr(0, offset_of_character(text, n)));
    const std::size_t count = character_count(out);
    out.append(n - count, ' ');
    return out;
}

std::string ellipsize_left(std::string_view text, std::size_t n) {
    const std::size_t count = character_count(text);
    if (count <= n) return std::string(text);
    if (n == 0) return {};
    return "…" + std::string(text.substr(offset_of_character(text, count - (n - 1))));
}

std::vector<std::string> wrap(std::string_view text, std::string_view indent, std::size_t width) {
    const std::size_t indent_width = character_count(indent);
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
