// The command line of wmain as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace kd::sys {

// argv[0] included, in order.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);

}  // namespace kd::sys
