// The on-disk structures of a VHDX file: the file identifier, the two headers, the region
// table, the metadata region and the block allocation table's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/emulated/vdisk/image_bytes.h"
#include "platform/result.h"

namespace kd::emulated::vdisk::vhdx {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// The first MiB: the file identifier, two headers and two copies of the region table.
inline constexpr std::uint64_t header_area = 1 * MiB;
inline constexpr std::uint64_t header_offsets[2] = {64 * KiB, 128 * KiB};
inline constexpr std::uint64_t region_table_offsets[2] = {192 * KiB, 256 * KiB};
inline constexpr std::size_t header_size = 4 * KiB;
inline constexpr std::size_t region_table_size = 64 * KiB;
inline constexpr std::size_t file_identifier_size = 8 + 512;  // signature, creator (UTF-16)
inline constexpr std::uint64_t max_virtual_size = 64ull * 1024 * 1024 * MiB;  // 64 TiB

// "vhdxfile" and the creator text.
std::vector<std::byte> encode_file_identifier(std::string_view creator);

struct Header {
    std::uint64_t sequence_number = 0;
    GuidBytes file_write_guid{};
    GuidBytes data_write_guid{};
    GuidBytes log_guid{};  // zero: the log holds nothing to replay
    std::uint16_t log_version = 0;
    std::uint16_t version = 1;
    std::uint32_t log_length = 0;
    std::uint64_t log_offset = 0;
};
// The 4 KiB header with its checksum.
std::vector<std::byte> encode_header(const Header& header);
// A header whose signature, checksum and version are right, or nothing.
std::optional<Header> decode_header(std::span<const std::byte> bytes);

struct RegionEntry {
    GuidBytes id{};
    std::uint64_t file_offset = 0;
    std::uint32_t length = 0;
    bool required = false;
};
GuidBytes bat_region_id();
GuidBytes metadata_region_id();
// The 64 KiB region table with its checksum.
std::vector<std::byte> encode_region_table(const std::vector<RegionEntry>& entries);
// A table whose signature, checksum and entry count are right, or nothing.
std::optional<std::vector<RegionEntry>> decode_region_table(std::span<const std::byte> bytes);

struct Metadata {
    std::uint32_t block_size = 32 * MiB;
    bool leave_blocks_allocated = false;  // a fixed VHDX
    bool has_parent = false;              // a differencing VHDX
    std::uint64_t virtual_size = 0;
    GuidBytes virtual_disk_id{};
    std::uint32_t logical_sector = 512;
    std::uint32_t physical_sector = 512;
    // The parent locator's keys and values (differencing images).
    std::vector<std::pair<std::string, std::string>> parent_locator;
};
inline constexpr std::size_t metadata_region_size = 1 * MiB;
// The metadata region: its table, then the items from 64 KiB on.
std::vector<std::byte> encode_metadata_region(const Metadata& metadata);
// Reads the table and the items, checking what a provider must check before using them.
Result<Metadata> decode_metadata_region(std::span<const std::byte> region);

// Block allocation table entries: a state in bits 0-2, the file offset in MiB from bit 20.
enum BlockState : std::uint8_t {
    block_not_present = 0,
    block_undefined = 1,
    block_zero = 2,
    block_unmapped = 3,
    block_fully_present = 6,
    block_partially_present = 7,
};
inline constexpr std::uint64_t bat_entry(BlockState state, std::uint64_t file_offset) {
    return (file_offset & ~(MiB - 1)) | state;
}
inline constexpr BlockState bat_state(std::uint64_t entry) {
    return static_cast<BlockState>(entry & 0x7);
}
inline constexpr std::uint64_t bat_offset(std::uint64_t entry) {
    return entry & ~(MiB - 1);
}

// Payload blocks per sector-bitmap block: 2^23 sectors over the block size.
std::uint64_t chunk_ratio(std::uint32_t logical_sector, std::uint32_t block_size);
std::uint64_t payload_blocks(std::uint64_t virtual_size, std::uint32_t block_size);
std::uint64_t bat_entry_count(const Metadata& metadata);
// Where the entry of a payload block lies, the sector-bitmap entries interleaved.
inline constexpr std::uint64_t payload_entry_index(std::uint64_t block, std::uint64_t ratio) {
    return block + block / ratio;
}

}  // namespace kd::emulated::vdisk::vhdx
