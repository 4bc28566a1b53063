#include "core/image/windows_file_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text/lower_case.h"
#include "core/text/shown_text.h"

namespace kd {

std::optional<std::string> windows_file_name_problem(std::string_view name) {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos)
            return fmt::format("a file name cannot contain '{}'.",
                               shown_text(std::string_view(&c, 1)));
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return std::string("a Windows file name cannot end in a dot or a space.");
    const std::string base = lower_case(name.substr(0, name.find('.')));
    static constexpr std::array<std::string_view, 4> devices = {"con", "prn", "aux", "nul"};
    bool device = std::ranges::find(devices, base) != devices.end();
    if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
        base[3] >= '1' && base[3] <= '9')
        device = true;
    if (device)
        return fmt::format("{} is the name of a device on Windows, not of a file.",
                           shown_text(name.substr(0, name.find('.'))));
    return std::nullopt;
}

std::string_view last_path_component(std::string_view path) {
    const std::size_t at = path.find_last_of("\\/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace kd
