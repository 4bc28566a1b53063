/*
 * Formats calendar times as fixed-width text and turns 100 ns tick counts into calendar times. The
 * local texts read the current host's clock at each call, while the UTC ones format only the value
 * passed in. The file stamp is filtered from the ISO stamp, so a change to the ISO layout also
 * changes file names.
 */
#include "core/diag/clock_text.h"

#include <fmt/format.h>

namespace kd {
namespace {

std::string date_and_time(const sys::SystemTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

}  // namespace

std::string local_clock() {
    const sys::SystemTime t = sys::host().local_time();
    return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string local_stamp() {
    return date_and_time(sys::host().local_time());
}

std::string utc_iso_stamp(const sys::SystemTime& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.milliseconds);
}

std::string utc_file_stamp(const sys::SystemTime& t) {
    std::string stamp;
    for (char c : utc_iso_stamp(t)) {
        if (c == ':' || c == '-' || c == '.') continue;
        stamp += c == 'T' ? '-' : c;
    }
    return stamp;
}

// The count must not be negative: division truncates toward zero, so the remainders would be
// negative and wrap in the unsigned fields.
sys::SystemTime filetime_to_utc(std::int64_t filetime) {
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t days_1601_to_1970 = 134774;
    std::int64_t seconds = filetime / ticks_per_second;
    const std::int64_t millis = (filetime % ticks_per_second) / 10'000;
    std::int64_t days = seconds / 86400 - days_1601_to_1970;
    std::int64_t rem = seconds % 86400;

    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // For filetime 0, days is now -134774 + 719468 = 584694, which gives era 4, doe 306, yoe 0 and
    // doy 306.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, so a leap day falls at the end of the year. A doy of 306 gives mp
    // 10, day 1 and month 1, and January belongs to the next year: 1600 + 1 = 1601.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    sys::SystemTime t;
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(month);
    t.day = static_cast<std::uint16_t>(day);
    t.hour = static_cast<std::uint16_t>(rem / 3600);
    t.minute = static_cast<std::uint16_t>(rem % 3600 / 60);
    t.second = static_cast<std::uint16_t>(rem % 60);
    t.milliseconds = static_cast<std::uint16_t>(millis);
    return t;
}

std::string utc_minute_text(const sys::SystemTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", t.year, t.month, t.day, t.hour,
                       t.minute);
}

}  // namespace kd
