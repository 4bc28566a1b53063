// The process exit statuses.
#pragma once

namespace kd::exit_status {

inline constexpr int success = 0;
inline constexpr int failed = 1;
inline constexpr int refused = 2;  // also a rejected command line
inline constexpr int mismatch = 3;
inline constexpr int not_elevated = 4;
inline constexpr int cancelled = 5;
inline constexpr int internal_fault = 101;

}  // namespace kd::exit_status
