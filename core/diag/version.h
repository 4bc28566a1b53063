// Constants of the build and the texts made from them.
#pragma once

#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view product_name = "Korvadisk";
inline constexpr std::string_view package_version = "0.99.4";
inline constexpr std::string_view build_number = "153";

// The seven hexadecimal digits of the source revision the executable was built from.
std::string_view source_revision();
// "0.99.4.153-g<revision>"
std::string version_string();
// "Korvadisk v0.99.4.153-g<revision>"
std::string banner();

}  // namespace kd
