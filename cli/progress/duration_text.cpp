/*
 * Splits a count of seconds into hours, minutes and seconds and leaves out leading units that are
 * zero; hours have no cap, so 100 hours stay "100h".
 */
#include "cli/progress/duration_text.h"

#include <fmt/format.h>

namespace kd {

std::string duration_text(std::uint64_t seconds) {
    // 3725 gives h = 1, m = 125 / 60 = 2 and s = 5.
    const std::uint64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    if (seconds > 3599) return fmt::format("{}h {:02}m {:02}s", h, m, s);
    if (seconds % 3600 > 59) return fmt::format("{}m {:02}s", m, s);
    return fmt::format("{}s", s);
}

std::string elapsed_text(std::uint64_t seconds) {
    if (seconds >= 3600)
        return fmt::format("{}h {}m {}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    if (seconds >= 60) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}s", seconds);
}

}  // namespace kd
