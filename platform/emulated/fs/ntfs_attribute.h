// One attribute of an NTFS file record, decoded: its type, name and flags, and either its value
// (resident) or the extent of its runs (non-resident: the clusters of VCNs first_vcn..last_vcn
// and, in the extent that starts at VCN 0, the stream's sizes). And the entries of an
// $ATTRIBUTE_LIST, which say in which records the attributes of a large file lie.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/emulated/fs/ntfs_reader.h"

namespace kd::emulated::fs {

// Attribute types.
inline constexpr std::uint32_t attribute_standard_information = 0x10;
inline constexpr std::uint32_t attribute_attribute_list = 0x20;
inline constexpr std::uint32_t attribute_file_name = 0x30;
inline constexpr std::uint32_t attribute_index_root = 0x90;
inline constexpr std::uint32_t attribute_index_allocation = 0xA0;
inline constexpr std::uint32_t attribute_reparse_point = 0xC0;

// Attribute flags.
inline constexpr std::uint16_t attribute_compressed = 0x0001;
inline constexpr std::uint16_t attribute_sparse = 0x8000;

struct Attribute {
    std::uint32_t type = 0;
    std::u16string name;
    std::uint16_t flags = 0;
    std::uint16_t instance = 0;
    bool non_resident = false;
    std::vector<std::byte> value;  // resident
    // Non-resident.
    std::uint64_t first_vcn = 0;
    std::uint64_t last_vcn = 0;
    std::uint64_t allocated_size = 0;  // the next three are meaningful where first_vcn is 0
    std::uint64_t data_size = 0;
    std::uint64_t initialized_size = 0;
    std::vector<DataRun> runs;
};

// Decodes one attribute record (as `attributes_of` delimits it).
Result<Attribute> decode_attribute(std::span<const std::byte> record);

struct AttributeListEntry {
    std::uint32_t type = 0;
    std::u16string name;
    std::uint64_t first_vcn = 0;
    std::uint64_t record = 0;  // the MFT record that holds this attribute (extent)
    std::uint16_t instance = 0;
};
// The entries of an $ATTRIBUTE_LIST value.
Result<std::vector<AttributeListEntry>> decode_attribute_list(std::span<const std::byte> value);

}  // namespace kd::emulated::fs
