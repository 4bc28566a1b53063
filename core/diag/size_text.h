#pragma once

#include <cstdint>
#include <string>

namespace kd {

// A byte count in units of 1024 with one decimal: "0 B", "1023 B", "1.0 KiB" ... "PiB".
std::string size_text(std::uint64_t bytes);

// The same rule in units of 1000: "999 B", "1.0 KB" ... "PB".
std::string decimal_size_text(std::uint64_t bytes);

// A count with commas between groups of three digits: "1,048,576".
std::string grouped_count(std::uint64_t count);

}  // namespace kd
