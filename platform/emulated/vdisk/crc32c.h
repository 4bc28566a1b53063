// CRC-32C (Castagnoli, reflected), the checksum of VHDX headers, region tables and log entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kd::emulated::vdisk {

std::uint32_t crc32c(std::span<const std::byte> data);

}  // namespace kd::emulated::vdisk
