/*
 * Cuts a zero-terminated string out of a device's answer, repairs it to valid UTF-8 and trims
 * white space from both ends. The repair comes first because the trimming decodes whole code
 * points and relies on complete sequences.
 */
#include "core/win/descriptor_text.h"

#include <algorithm>

namespace kd {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 and returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the length and the first bits, and each further byte adds six. E2 80 83
    // starts with 2, goes to 0x80, and ends as 0x2003, a white space. Nothing here checks the
    // bounds, hence the need for valid input.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return n;
}

}  // namespace

std::string valid_utf8(std::span<const std::byte> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = std::to_integer<std::uint8_t>(bytes[i]);
        std::size_t n = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b < 0x80)
            n = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            n = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) low = 0xA0;   // no overlong forms
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        // Still 0 for bytes that cannot start a sequence: stray continuation bytes, C0 and C1, and
        // F5 upwards. Each is replaced on its own.
        if (n == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced as one when it is cut short.
        std::size_t k = 1;
        for (; k < n && i + k < bytes.size(); ++k) {
            const auto c = std::to_integer<std::uint8_t>(bytes[i + k]);
            if (k == 1 ? (c < low || c > high) : !is_continuation(c)) break;
        }
        // In E2 82 41 the third byte breaks the sequence at k = 2: one replacement stands for E2
        // 82, and 41 is then read afresh as "A". In ED A0 80 the second byte is already out of
        // range, so all three bytes are replaced one by one.
        if (k < n) {
            out += replacement;
            i += k;
            continue;
        }
        for (std::size_t j = 0; j < n; ++j)
            out += static_cast<char>(bytes[i + j]);
        i += n;
    }
    return out;
}

std::optional<std::string> descriptor_text(std::span<const std::byte> answer,
                                           std::uint32_t offset) {
    // Rejecting offsets at or past the end also keeps subspan within its precondition.
    if (offset == 0 || offset >= answer.size()) return std::nullopt;
    auto rest = answer.subspan(offset);
    // Without a zero byte, find returns the end and the text runs to the end of the answer.
    const auto zero = std::ranges::find(rest, std::byte{0});
    const std::string text = valid_utf8(rest.first(static_cast<std::size_t>(zero - rest.begin())));

    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t c = 0;
        const std::size_t n = decode(text, begin, c);
        if (!is_white_space(c)) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back to the lead byte of the last code point. For "A" followed by C2 A0, start
        // moves from 2 to 1, the no-break space is decoded, and end drops to 1.
        while (start > begin && is_continuation(static_cast<std::uint8_t>(text[start])))
            --start;
        char32_t c = 0;
        decode(text, start, c);
        if (!is_white_space(c)) break;
        end = start;
    }
    if (begin == end) return std::nullopt;
    return text.substr(begin, end - begin);
}

}  // namespace kd
