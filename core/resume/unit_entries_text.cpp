#include "core/resume/unit_entries_text.h"

#include <algorithm>
#include <cstdint>

namespace kd {
namespace {

constexpr std::string_view base64_digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string entries_text(const std::vector<UnitEntry>& entries) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(entries.size() * 16);
    for (const UnitEntry& e : entries)
        for (const std::uint64_t v : {e.unit, e.value})
            for (int i = 0; i < 8; ++i)
                bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) group |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= n ? base64_digits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

std::optional<std::vector<UnitEntry>> entries_from_text(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        std::size_t pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const auto at = base64_digits.find(c);
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
            } else if (at == std::string_view::npos || pad > 0) {
                return std::nullopt;
            } else {
                group |= static_cast<std::uint32_t>(at) << (18 - 6 * k);
            }
        }
        for (std::size_t k = 0; k < 3 - pad; ++k)
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    if (bytes.size() % 16 != 0) return std::nullopt;
    std::vector<UnitEntry> entries(bytes.size() / 16);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        for (int i = 0; i < 8; ++i) {
            entries[e].unit |= std::uint64_t{bytes[16 * e + i]} << (8 * i);
            entries[e].value |= std::uint64_t{bytes[16 * e + 8 + i]} << (8 * i);
        }
    }
    return entries;
}

}  // namespace kd
