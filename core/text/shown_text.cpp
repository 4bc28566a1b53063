#include "core/text/shown_text.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace kd {
namespace {

// Marks that reorder the text around them (embeddings, overrides, isolates and the implicit
// marks): shown, they would make a name read as something it is not.
bool is_direction_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string shown_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence seq = decode_utf8(text, i);
        if (seq.status != Utf8Sequence::Status::Valid) {
            // Bytes that form no character are shown one by one.
            shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t c = seq.code_point;
        if (c < 0x20 || c == 0x7F)
            shown += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || is_direction_control(c))
            shown += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
            shown.append(text.substr(i, seq.length));
        i += seq.length;
    }
    return shown;
}

}  // namespace kd
