/*
 * Turns UTF-16 units into UTF-8, joining each surrogate pair into one code point before encoding
 * it in one to four bytes.
 */
#include "core/vdisk/wide_text.h"

#include <cstdint>

namespace kd {
namespace {

void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string utf8_until_nul(std::span<const char16_t> units) {
    std::string out;
    for (std::size_t i = 0; i < units.size() && units[i] != u'\0'; ++i) {
        std::uint32_t cp = units[i];
        const bool high = cp >= 0xD800 && cp < 0xDC00;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is then
            // skipped, or it would be read again as unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // Reached by a high surrogate without a low one after it, or a low one on its own.
            // Encoding either as it stands would give invalid UTF-8.
            cp = 0xFFFD;
        }
        append(out, cp);
    }
    return out;
}

}  // namespace kd
