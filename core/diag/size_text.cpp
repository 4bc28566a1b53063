/*
 * Scales byte counts to text with one decimal, and groups the digits of plain counts.
 */
#include "core/diag/size_text.h"

#include <fmt/format.h>

namespace kd {
namespace {

std::string scaled_text(std::uint64_t bytes, double base, const char* const (&units)[5]) {
    if (static_cast<double>(bytes) < base) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / base;
    int unit = 0;
    // Compares the unrounded value, so 1048575 bytes stop at 1023.999 KiB and print as 1024.0 KiB.
    // The limit of 4 keeps larger values in the last unit.
    while (value >= base && unit < 4) {
        value /= base;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    return scaled_text(bytes, 1024.0, units);
}

std::string decimal_size_text(std::uint64_t bytes) {
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    return scaled_text(bytes, 1000.0, units);
}

std::string grouped_count(std::uint64_t count) {
    std::string digits = fmt::format("{}", count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in "1000" at i = 1.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace kd
