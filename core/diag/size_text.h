#pragma once

#include <cstdint>
#include <string>

namespace kd {

// A byte count in units of 1024 with one decimal: "0 B", "1023 B", "1.0 KiB" ... "PiB".
std::string size_text(std::uint64_t bytes);

}  // namespace kd
