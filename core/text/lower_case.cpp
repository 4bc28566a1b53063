/*
 * Decodes the text one code point at a time, maps each through range tests and encodes the result
 * again. Bytes that do not decode bypass the mapping.
 */
#include "core/text/lower_case.h"

#include <cstddef>

#include "platform/utf8.h"

namespace kd {
namespace {

char32_t lower(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    // No other capitals lie below this point, so the remaining tests can be skipped.
    if (c < 0xC0) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1 letters
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;  // Latin Extended-A pairs
    // In this stretch the capitals are the odd code points, the reverse of the one above: 0x141
    // becomes 0x142.
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    // This capital's small letter lies back in Latin-1, so neither pairing nor an offset fits it.
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x400 && c <= 0x40F) return c + 80;  // Cyrillic
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    const bool even = c % 2 == 0;
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) &&
        even)
        return c + 1;
    // Its small letter sits after the pairs that follow, in which the capitals are odd.
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE && !even) return c + 1;
    if (c >= 0x531 && c <= 0x556) return c + 48;    // Armenian
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
    return c;
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Sequence seq = decode_utf8(text, pos);
        if (seq.status != Utf8Sequence::Status::Valid) {
            // Moves on by a single byte, so a valid character right after a broken one is still
            // decoded and mapped.
            out += text[pos++];
            continue;
        }
        append_utf8(out, lower(seq.code_point));
        pos += seq.length;
    }
    return out;
}

}  // namespace kd
