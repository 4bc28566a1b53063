// A clone's source or target as the operator names it: a physical disk "disk:N" or a file path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

struct Endpoint {
    std::optional<std::uint32_t> disk;  // set for a physical disk
    std::string path;                   // the text unchanged, for a file

    bool is_disk() const { return disk.has_value(); }
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "disk:" (exactly, lower case) followed by an unsigned 32-bit decimal number, surrounding white
// space and a leading plus allowed, names a disk; any other text is a path.
Endpoint parse_endpoint(std::string_view text);

// "disk:{}" or the path unchanged.
std::string endpoint_display(const Endpoint& endpoint);

// ASCII white space removed from both ends.
std::string_view trim_space(std::string_view text);

}  // namespace kd
