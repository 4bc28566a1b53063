#include "platform/emulated/vdisk/image_bytes.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <random>

namespace kd::emulated::vdisk {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

GuidBytes guid_from_text(std::string_view text) {
    // The 32 hexadecimal digits in text order, then the first three groups byte-swapped.
    std::array<std::uint8_t, 16> in{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < text.size() && n < in.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        in[n++] = static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
        i += 2;
    }
    static constexpr std::array<std::size_t, 16> order = {3, 2, 1,  0,  5,  4,  7,  6,
                                                          8, 9, 10, 11, 12, 13, 14, 15};
    GuidBytes g{};
    for (std::size_t i = 0; i < g.size(); ++i)
        g[i] = static_cast<std::byte>(in[order[i]]);
    return g;
}

std::string guid_text(const GuidBytes& g) {
    auto b = [&](std::size_t i) { return std::to_integer<unsigned>(g[i]); };
    return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       load_le<std::uint32_t>(g.data()), load_le<std::uint16_t>(g.data() + 4),
                       load_le<std::uint16_t>(g.data() + 6), b(8), b(9), b(10), b(11), b(12), b(13),
                       b(14), b(15));
}

GuidBytes random_guid() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    GuidBytes g{};
    for (std::size_t i = 0; i < g.size(); i += 4) {
        const std::uint32_t r = device();
        store_le(g.data() + i, r);
    }
    g[7] = static_cast<std::byte>((std::to_integer<unsigned>(g[7]) & 0x0F) | 0x40);
    g[8] = static_cast<std::byte>((std::to_integer<unsigned>(g[8]) & 0x3F) | 0x80);
    return g;
}

bool starts_with_text(std::span<const std::byte> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

void store_text(std::byte* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
}

std::u16string utf16_from_utf8(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
            len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
            std::uint32_t v = c & (0x7F >> len);
            bool ok = i + len <= s.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = v << 6 | (cc & 0x3F);
            }
            if (ok) {
                cp = v;
            } else {
                len = 1;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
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
    return out;
}

}  // namespace kd::emulated::vdisk
