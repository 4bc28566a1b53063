#include "platform/emulated/terminal_input.h"

#include <optional>

#include "platform/utf8.h"

namespace kd::emulated {
namespace {

constexpr unsigned char esc = 0x1B;

KeyStroke key(std::uint16_t virtual_key, char16_t c = 0, std::uint32_t state = 0) {
    return KeyStroke{virtual_key, c, state};
}

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl, 8 meta).
std::uint32_t modifier_state(int parameter) {
    if (parameter < 2) return 0;
    const int bits = parameter - 1;
    std::uint32_t state = 0;
    if (bits & 1) state |= SHIFT_PRESSED;
    if (bits & (2 | 8)) state |= LEFT_ALT_PRESSED;
    if (bits & 4) state |= LEFT_CTRL_PRESSED;
    return state;
}

std::vector<int> csi_parameters(std::string_view text) {
    std::vector<int> out;
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            if (value > 10000) value = 10000;
        } else if (c == ';') {
            out.push_back(value);
            value = -1;
        }
    }
    out.push_back(value);
    return out;
}

int parameter(const std::vector<int>& p, std::size_t i, int fallback) {
    return i < p.size() && p[i] >= 0 ? p[i] : fallback;
}

std::optional<std::uint16_t> cursor_key(char final) {
    switch (final) {
        case 'A':
            return vk::UP;
        case 'B':
            return vk::DOWN;
        case 'C':
            return vk::RIGHT;
        case 'D':
            return vk::LEFT;
        case 'H':
            return vk::HOME;
        case 'F':
            return vk::END;
        default:
            return std::nullopt;
    }
}

// The "ESC [ n ~" keys (vt220 and the Linux console).
std::optional<std::uint16_t> tilde_key(int n) {
    switch (n) {
        case 1:
        case 7:
            return vk::HOME;
        case 2:
            return vk::INSERT;
        case 3:
            return vk::DELETE_KEY;
        case 4:
        case 8:
            return vk::END;
        case 5:
            return vk::PRIOR;
        case 6:
            return vk::NEXT;
        default:
            break;
    }
    if (n >= 11 && n <= 15) return static_cast<std::uint16_t>(vk::F1 + n - 11);
    if (n >= 17 && n <= 21) return static_cast<std::uint16_t>(vk::F1 + 5 + n - 17);
    if (n >= 23 && n <= 24) return static_cast<std::uint16_t>(vk::F1 + 10 + n - 23);
    return std::nullopt;
}

std::optional<KeyStroke> csi_key(std::string_view params, char final) {
    const std::vector<int> p = csi_parameters(params);
    const std::uint32_t mods = modifier_state(parameter(p, 1, 1));
    if (auto k = cursor_key(final)) return key(*k, 0, mods | ENHANCED_KEY);
    if (final == '~') {
        if (auto k = tilde_key(parameter(p, 0, 0))) {
            const bool enhanced = *k < vk::F1;
            return key(*k, 0, mods | (enhanced ? ENHANCED_KEY : 0));
        }
        return std::nullopt;
    }
    if (final == 'Z') return key(vk::TAB, u'\t', SHIFT_PRESSED);
    if (final >= 'P' && final <= 'S')
        return key(static_cast<std::uint16_t>(vk::F1 + final - 'P'), 0, mods);
    return std::nullopt;  // focus reports and the like
}

std::optional<KeyStroke> ss3_key(char final) {
    if (auto k = cursor_key(final)) return key(*k, 0, ENHANCED_KEY);
    if (final >= 'P' && final <= 'S') return key(static_cast<std::uint16_t>(vk::F1 + final - 'P'));
    if (final == 'M') return key(vk::RETURN, u'\r', ENHANCED_KEY);  // keypad Enter
    return std::nullopt;
}

// A control byte as the console reports the key that produces it.
KeyStroke control_key(unsigned char b) {
    switch (b) {
        case 0x00:
            return key('2', 0, LEFT_CTRL_PRESSED);  // Ctrl+@
        case 0x08:
        case 0x7F:
            return key(vk::BACK, 0x08);
        case 0x09:
            return key(vk::TAB, u'\t');
        case 0x0A:
        case 0x0D:
            return key(vk::RETURN, u'\r');
        case 0x1B:
            return key(vk::ESCAPE, 0x1B);
        case 0x1C:
            return key(vk::OEM_5, 0x1C, LEFT_CTRL_PRESSED);
        case 0x1D:
            return key(vk::OEM_6, 0x1D, LEFT_CTRL_PRESSED);
        case 0x1E:
            return key('6', 0x1E, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
        case 0x1F:
            return key(vk::OEM_MINUS, 0x1F, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
        default:
            break;
    }
    // Ctrl+A .. Ctrl+Z
    return key(static_cast<std::uint16_t>('A' + b - 1), static_cast<char16_t>(b),
               LEFT_CTRL_PRESSED);
}

void append_character(std::vector<KeyStroke>& out, char32_t c) {
    if (c >= 'a' && c <= 'z') {
        out.push_back(key(static_cast<std::uint16_t>(c - 'a' + 'A'), static_cast<char16_t>(c)));
    } else if (c >= 'A' && c <= 'Z') {
        out.push_back(key(static_cast<std::uint16_t>(c), static_cast<char16_t>(c), SHIFT_PRESSED));
    } else if ((c >= '0' && c <= '9') || c == ' ') {
        out.push_back(key(static_cast<std::uint16_t>(c), static_cast<char16_t>(c)));
    } else if (c < 0x10000) {
        // Punctuation and other characters: no virtual key of their own, so that a character
        // code never reads as a key ('#' is 0x23, the End key's code).
        out.push_back(key(0, static_cast<char16_t>(c)));
    } else {
        // Outside the basic plane the console sends the two surrogates as separate keys.
        const char32_t v = c - 0x10000;
        out.push_back(key(0, static_cast<char16_t>(0xD800 + (v >> 10))));
        out.push_back(key(0, static_cast<char16_t>(0xDC00 + (v & 0x3FF))));
    }
}

// Decodes one character or control byte at `pos`; returns the bytes used, 0 when the bytes
// end inside a UTF-8 character.
std::size_t decode_plain(std::string_view bytes, std::size_t pos, std::vector<KeyStroke>& out) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x20 || b == 0x7F) {
        out.push_back(control_key(b));
        return 1;
    }
    if (b < 0x80) {
        append_character(out, b);
        return 1;
    }
    const Utf8Sequence seq = decode_utf8(bytes, pos);
    if (seq.status == Utf8Sequence::Status::Valid) append_character(out, seq.code_point);
    // An incomplete sequence waits for its next bytes (0); broken or invalid bytes are dropped.
    return seq.length;
}

}  // namespace

bool is_ctrl_c(const KeyStroke& stroke) {
    return stroke.unicode_char == 0x03 && stroke.virtual_key == 'C';
}

std::array<sys::InputRecord, 2> key_records(const KeyStroke& stroke) {
    sys::InputRecord down;
    down.kind = sys::InputRecord::Key;
    down.key_down = true;
    down.repeat_count = 1;
    down.virtual_key = stroke.virtual_key;
    down.unicode_char = stroke.unicode_char;
    down.control_state = stroke.control_state;
    sys::InputRecord up = down;
    up.key_down = false;
    return {down, up};
}

std::vector<KeyStroke> TerminalInputDecoder::feed(std::string_view bytes) {
    held_.append(bytes);
    std::vector<KeyStroke> out;
    while (!held_.empty() && decode_one(out, false) == Step::Done) {
    }
    return out;
}

std::vector<KeyStroke> TerminalInputDecoder::flush() {
    std::vector<KeyStroke> out;
    while (!held_.empty()) {
        if (decode_one(out, true) == Step::Incomplete) held_.clear();  // a cut-off character
    }
    return out;
}

TerminalInputDecoder::Step TerminalInputDecoder::decode_one(std::vector<KeyStroke>& out,
                                                            bool at_end) {
    const std::string_view bytes = held_;
    std::size_t used = 0;
    auto escape_alone = [&] {
        // No sequence followed the ESC in time: it was the Escape key, the rest are keys.
        out.push_back(control_key(esc));
        held_.erase(0, 1);
        return Step::Done;
    };

    if (static_cast<unsigned char>(bytes[0]) != esc) {
        used = decode_plain(bytes, 0, out);
        if (used == 0) return Step::Incomplete;
        held_.erase(0, used);
        return Step::Done;
    }
    if (bytes.size() == 1) return at_end ? escape_alone() : Step::Incomplete;

    const char introducer = bytes[1];
    if (introducer == '[') {
        if (bytes.size() > 2 && bytes[2] == '[') {  // Linux console F1..F5: ESC [ [ A..E
            if (bytes.size() < 4) return at_end ? escape_alone() : Step::Incomplete;
            if (bytes[3] >= 'A' && bytes[3] <= 'E')
                out.push_back(key(static_cast<std::uint16_t>(vk::F1 + bytes[3] - 'A')));
            held_.erase(0, 4);
            return Step::Done;
        }
        std::size_t i = 2;
        while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x3F)
            ++i;
        if (i == bytes.size()) return at_end ? escape_alone() : Step::Incomplete;
        if (bytes[i] < 0x40 || bytes[i] > 0x7E) return escape_alone();  // not a sequence
        if (auto k = csi_key(bytes.substr(2, i - 2), bytes[i])) out.push_back(*k);
        held_.erase(0, i + 1);
        return Step::Done;
    }
    if (introducer == 'O') {
        if (bytes.size() < 3) return at_end ? escape_alone() : Step::Incomplete;
        if (auto k = ss3_key(bytes[2])) out.push_back(*k);
        held_.erase(0, 3);
        return Step::Done;
    }
    if (static_cast<unsigned char>(introducer) == esc) return escape_alone();

    // ESC before a key: the key with Alt held.
    std::vector<KeyStroke> with_alt;
    used = decode_plain(bytes, 1, with_alt);
    if (used == 0) return at_end ? escape_alone() : Step::Incomplete;
    for (KeyStroke& k : with_alt) {
        k.control_state |= LEFT_ALT_PRESSED;
        out.push_back(k);
    }
    held_.erase(0, 1 + used);
    return Step::Done;
}

}  // namespace kd::emulated
