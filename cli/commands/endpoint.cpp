#include "cli/commands/endpoint.h"

#include <fmt/format.h>

#include "core/text/shown_text.h"

#include <charconv>

namespace kd {

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

Endpoint parse_endpoint(std::string_view text) {
    constexpr std::string_view prefix = "disk:";
    if (text.starts_with(prefix)) {
        std::string_view digits = trim_space(text.substr(prefix.size()));
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint32_t number = 0;
        const char* end = digits.data() + digits.size();
        if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') {
            auto [ptr, ec] = std::from_chars(digits.data(), end, number);
            if (ec == std::errc() && ptr == end) return Endpoint{number, {}};
        }
    }
    return Endpoint{std::nullopt, std::string(text)};
}

std::string endpoint_display(const Endpoint& endpoint) {
    // A path may come from outside (a resume ledger, a file name a browser found): shown, never
    // obeyed by the terminal.
    return endpoint.disk ? fmt::format("disk:{}", *endpoint.disk) : shown_text(endpoint.path);
}

}  // namespace kd
