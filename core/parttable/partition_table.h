// A disk's partition table as the program knows it, whether the storage stack reported it for a
// physical disk (table_from_layout) or the byte parser read it from sectors
// (read_partition_table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys.h"

namespace kd {

enum class PartitionStyle { Mbr, Gpt, Raw };

struct PartitionEntry {
    // Physical disk: the Windows partition number. Byte parser: the 1-based slot (MBR slot 1
    // to 4; GPT array index + 1, empty slots counted).
    std::uint32_t number = 0;
    std::string kind;  // the type name, from the table of the path that found the entry
    std::optional<std::string> name;  // GPT partition name; absent when empty and for MBR
    std::uint64_t offset_bytes = 0;
    std::uint64_t length_bytes = 0;
    // Physical disk only: the style Windows reported for this entry.
    std::optional<PartitionStyle> entry_style;
    // Physical disk, GPT entries only: the partition's unique GUID.
    std::optional<sys::Guid> guid;
    // Byte parser only: the GPT type is the EFI System type.
    bool efi_system = false;

    friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

struct PartitionTable {
    PartitionStyle style = PartitionStyle::Raw;  // RAW: not initialised, no partitions
    std::uint32_t signature = 0;                 // MBR only
    sys::Guid disk_guid;                         // GPT only
    std::vector<PartitionEntry> partitions;

    friend bool operator==(const PartitionTable&, const PartitionTable&) = default;
};

// "MBR (signature 1A2B3C4D)", "GPT (disk GUID ...)" or "RAW (not initialised)".
std::string describe(const PartitionTable& table);

}  // namespace kd
