#include "cli/render/report_lines.h"

#include <fmt/format.h>

#include "cli/console/text.h"

namespace kd {

std::string report_rule() {
    std::string rule;
    for (int i = 0; i < 72; ++i)
        rule += "─";
    return rule + "\n";
}

std::string report_line(std::string_view label, std::string_view value) {
    return fmt::format("  {}{}\n", pad_to(label, 12), value);
}

std::string report_continuation(std::string_view text) {
    return fmt::format("{:14}{}\n", "", text);
}

}  // namespace kd
