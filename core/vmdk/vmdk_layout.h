// The layout of a monolithicSparse VMDK as the program writes it: header, embedded descriptor,
// redundant and primary grain directories and tables, then 64 KiB grains.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

inline constexpr std::uint32_t vmdk_magic = 0x564D444B;  // "KDMV"
inline constexpr std::uint64_t vmdk_grain_sectors = 128;
// A stream-optimised extent: grains stored compressed (flags bit 16) behind markers (bit 17),
// deflate with a zlib header (compressAlgorithm 1), the directory found through the footer that
// ends the file when the header's gdOffset says GD_AT_END.
inline constexpr std::uint32_t vmdk_compressed_flag = 1u << 16;
inline constexpr std::uint32_t vmdk_markers_flag = 1u << 17;
inline constexpr std::uint16_t vmdk_deflate = 1;
inline constexpr std::uint64_t vmdk_gd_at_end = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint32_t vmdk_marker_grain_table = 1;
inline constexpr std::uint32_t vmdk_marker_grain_directory = 2;
inline constexpr std::uint32_t vmdk_marker_footer = 3;
inline constexpr std::uint64_t vmdk_grain_marker_bytes = 12;  // sector number and data size
inline constexpr std::uint64_t vmdk_grain_bytes = vmdk_grain_sectors * 512;
inline constexpr std::uint32_t vmdk_tables_entries = 512;  // grain-table entries per table
inline constexpr std::size_t vmdk_table_bytes = vmdk_tables_entries * 4;
inline constexpr std::uint64_t vmdk_descriptor_sector = 1;
inline constexpr std::uint64_t vmdk_descriptor_sectors = 20;
inline constexpr std::uint64_t vmdk_redundant_directory_sector = 21;

struct VmdkLayout {
    std::uint64_t grains = 0;             // G
    std::uint64_t tables = 0;             // T
    std::uint64_t directory_sectors = 0;  // D
    std::uint64_t capacity_sectors = 0;
    std::uint64_t redundant_tables_sector = 0;
    std::uint64_t directory_sector = 0;  // gdOffset
    std::uint64_t tables_sector = 0;     // the first primary grain table
    std::uint64_t overhead_sectors = 0;  // where the grains begin
};

// The layout for a disk of `size` bytes, or nothing when its grains or sectors do not fit in
// 32 bits.
std::optional<VmdkLayout> vmdk_layout(std::uint64_t size);

// The 512-byte header of that layout.
std::array<std::byte, 512> vmdk_header(const VmdkLayout& layout);

// The header of a stream-optimised extent of that layout: its grains start at sector 128, after
// the header and the descriptor; `directory_sector` is the grain directory's place, or
// vmdk_gd_at_end in the header that starts the file.
std::array<std::byte, 512> vmdk_stream_header(const VmdkLayout& layout,
                                              std::uint64_t directory_sector);
inline constexpr std::uint64_t vmdk_stream_overhead_sectors = 128;

// The embedded descriptor naming `file_name` (not yet padded).
std::string vmdk_embedded_descriptor(const VmdkLayout& layout, std::string_view file_name,
                                     std::string_view create_type = "monolithicSparse");

}  // namespace kd
