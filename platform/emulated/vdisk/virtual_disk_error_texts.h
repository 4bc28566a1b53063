// The system's messages for the virtual disk providers' own codes (0xC03Axxxx).
#pragma once

#include <cstdint>
#include <string>

namespace kd::emulated::vdisk {

// Empty for a code without a message.
std::string virtual_disk_error_text(std::uint32_t hresult);

}  // namespace kd::emulated::vdisk
