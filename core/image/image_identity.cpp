#include "core/image/image_identity.h"

#include <bit>

#include "core/image/endian.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Milliseconds since 1970-01-01 UTC (negative before).
std::int64_t unix_milliseconds_now() {
    const sys::SystemTime t = sys::host().system_time();
    const std::int64_t days = days_from_civil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000 + t.second * 1000LL + t.milliseconds;
}

template <bool BigEndian>
GuidBytes new_guid() {
    GuidBytes bytes{};
    if (auto g = sys::host().co_create_guid()) {
        if constexpr (BigEndian) {
            store_be<std::uint32_t>(bytes.data(), g->data1);
            store_be<std::uint16_t>(bytes.data() + 4, g->data2);
            store_be<std::uint16_t>(bytes.data() + 6, g->data3);
        } else {
            store_le<std::uint32_t>(bytes.data(), g->data1);
            store_le<std::uint16_t>(bytes.data() + 4, g->data2);
            store_le<std::uint16_t>(bytes.data() + 6, g->data3);
        }
        for (int i = 0; i < 8; ++i)
            bytes[8 + i] = static_cast<std::byte>(g->data4[i]);
        return bytes;
    }
    const std::uint64_t n = unix_nanoseconds_now();
    if constexpr (BigEndian) {
        store_be<std::uint64_t>(bytes.data(), n);
        store_be<std::uint64_t>(bytes.data() + 8, std::rotl(n, 17));
    } else {
        store_le<std::uint64_t>(bytes.data(), n);
        store_le<std::uint64_t>(bytes.data() + 8, std::rotl(n, 17));
    }
    return bytes;
}

}  // namespace

std::uint64_t unix_nanoseconds_now() {
    const std::int64_t ms = unix_milliseconds_now();
    if (ms <= 0) return 1;
    const std::uint64_t n = static_cast<std::uint64_t>(ms) * 1'000'000u;  // wraps modulo 2^64
    return n == 0 ? 1 : n;
}

std::uint32_t seconds_since_2000_now() {
    constexpr std::int64_t seconds_1970_to_2000 = 946'684'800;
    const std::int64_t seconds = unix_milliseconds_now() / 1000 - seconds_1970_to_2000;
    return seconds <= 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

GuidBytes new_guid_big_endian() {
    return new_guid<true>();
}
GuidBytes new_guid_windows_layout() {
    return new_guid<false>();
}

}  // namespace kd
