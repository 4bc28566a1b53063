#include "core/parttable/gpt_name.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "platform/utf8.h"

namespace kd {
namespace {

constexpr std::size_t max_units = 36;

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::optional<std::string> gpt_partition_name(std::span<const std::byte> field) {
    std::vector<char16_t> units;
    const std::size_t available = std::min(field.size() / 2, max_units);
    for (std::size_t i = 0; i < available; ++i) {
        const auto u = bytes::load_le<std::uint16_t>(field.data() + 2 * i);
        if (u == 0) break;
        units.push_back(static_cast<char16_t>(u));
    }
    if (units.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
            append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            append_utf8(out, U'\uFFFD');
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace kd
