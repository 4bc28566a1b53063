// The Parallels bundle as the program writes it: a folder holding disk.hds (a 64-byte header,
// the block allocation table, 1 MiB clusters) and DiskDescriptor.xml.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view parallels_magic = "WithouFreSpacExt";
inline constexpr std::string_view parallels_old_magic = "WithoutFreeSpace";
inline constexpr std::uint32_t parallels_in_use = 0x746F6E59;
inline constexpr std::uint64_t parallels_cluster_bytes = 1024 * 1024;
inline constexpr std::uint64_t parallels_bat_offset = 64;
inline constexpr std::string_view parallels_data_file_name = "disk.hds";
inline constexpr std::string_view parallels_descriptor_name = "DiskDescriptor.xml";

struct ParallelsLayout {
    std::uint64_t sectors = 0;             // N
    std::uint64_t clusters = 0;            // C, the BAT entries
    std::uint64_t first_data_cluster = 0;  // F
    std::uint64_t cylinders = 0;
};

ParallelsLayout parallels_layout(std::uint64_t size);

std::array<std::byte, 64> parallels_header(const ParallelsLayout& layout, bool in_use);

std::string parallels_descriptor(const ParallelsLayout& layout);

}  // namespace kd
