// The partition table read from an image's own bytes, and which firmware a VM built for that
// disk needs.
#pragma once

#include <string>

#include "core/parttable/partition_table.h"

namespace kd {

// The report as text between two rules, every line ending in "\n".
std::string partition_report(const PartitionTable& table);

}  // namespace kd
