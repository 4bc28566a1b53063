// Who a physical disk is: the identity card built from the storage stack's metadata answers,
// and the enumeration of every disk the machine lets us open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/parttable/partition_table.h"
#include "core/win/bus_type.h"
#include "platform/result.h"

namespace kd {

struct DiskIdentity {
    std::uint32_t number = 0;
    std::string path;  // "\\.\PhysicalDrive{number}"
    std::optional<std::string> model;
    std::optional<std::string> serial;
    BusType bus = BusType::from_windows(0);
    bool removable = false;
    std::uint64_t size_bytes = 0;  // 0: not reported
    std::uint32_t logical_sector_bytes = 512;
    std::uint32_t physical_sector_bytes = 512;
    PartitionTable table;
    // Why the layout query failed, when it did: the table shown is then no reading of the disk.
    std::optional<std::string> table_error;
    // DISK_ATTRIBUTE_* bits (offline, read-only), when the disk answered.
    std::optional<std::uint64_t> attributes;
    // A virtual disk's backing file (the one it was attached from) as the system names it, or
    // why the system could not be asked. Neither for a disk on hardware.
    std::optional<std::string> backing_file;
    std::optional<std::string> backing_file_error;

    friend bool operator==(const DiskIdentity&, const DiskIdentity&) = default;
};

// The disk could not be opened: which disk, and the system's error for the open.
struct DiskOpenFailure {
    std::uint32_t number = 0;
    Error error;
};

// "\\.\PhysicalDrive{number}".
std::string physical_drive_path(std::uint32_t number);

// The card of disk `number`, opened without access rights (metadata only). Only the open can
// fail; a query the device does not answer leaves its fields at their fallbacks.
std::expected<DiskIdentity, DiskOpenFailure> query_disk(std::uint32_t number);

// Disk numbers tried by list_disks: 0 up to and including this one.
inline constexpr std::uint32_t highest_listed_disk = 127;

// The cards of every disk from 0 to 127 that opens, in ascending order; the others are skipped.
std::vector<DiskIdentity> list_disks();

}  // namespace kd
