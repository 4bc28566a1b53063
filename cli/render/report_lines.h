// The line layout shared by the reports about disks and images: a rule, and lines of a label
// padded to 12 characters after two spaces, each ending in a line break.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// 72 box-drawing characters and a line break.
std::string report_rule();
// "  {label padded to 12}{value}\n".
std::string report_line(std::string_view label, std::string_view value);
// A continuation of the previous line's value: 14 spaces, the text and a line break.
std::string report_continuation(std::string_view text);

}  // namespace kd
