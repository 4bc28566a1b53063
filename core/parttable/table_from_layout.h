// The partition table of a physical disk, from the storage stack's answer to
// IOCTL_DISK_GET_DRIVE_LAYOUT_EX (DRIVE_LAYOUT_INFORMATION_EX).
#pragma once

#include <cstddef>
#include <span>

#include "core/parttable/partition_table.h"

namespace kd {

// Never fails: a short or unknown answer gives less (RAW at worst). Empty MBR slots, records
// of an unknown style and records that run past the answer are left out.
PartitionTable table_from_layout(std::span<const std::byte> layout);

}  // namespace kd
