// Durations as the operator reads them.
#pragma once

#include <cstdint>
#include <string>

namespace kd {

// For the running display: "1h 02m 05s", "1m 05s", "5s" (fields after the first two digits).
std::string duration_text(std::uint64_t seconds);
// For the end-of-run summary: "1h 0m 1s", "1m 1s", "59s".
std::string elapsed_text(std::uint64_t seconds);

}  // namespace kd
