// Identifiers and time stamps that image headers carry.
#pragma once

#include <array>
#include <cstdint>

namespace kd {

using GuidBytes = std::array<std::byte, 16>;

// The current time in nanoseconds since 1970-01-01 UTC, modulo 2^64; 1 when the clock is
// earlier or the value would be 0.
std::uint64_t unix_nanoseconds_now();
// Seconds since 2000-01-01 00:00:00 UTC; 0 when the clock is earlier.
std::uint32_t seconds_since_2000_now();

// A new GUID from CoCreateGuid with its first three fields big-endian (RFC 4122 byte order).
// Without CoCreateGuid: N = unix_nanoseconds_now() big-endian, then N rotated left by 17 bits,
// big-endian.
GuidBytes new_guid_big_endian();
// The same in the Windows GUID layout (first three fields little-endian; the fallback's two
// halves little-endian).
GuidBytes new_guid_windows_layout();

}  // namespace kd
