#include "core/parttable/partition_table.h"

#include <fmt/format.h>

#include "core/parttable/guid_text.h"

namespace kd {

std::string describe(const PartitionTable& table) {
    switch (table.style) {
        case PartitionStyle::Mbr:
            return fmt::format("MBR (signature {:08X})", table.signature);
        case PartitionStyle::Gpt:
            return fmt::format("GPT (disk GUID {})", guid_text(table.disk_guid));
        case PartitionStyle::Raw:
            break;
    }
    return "RAW (not initialised)";
}

}  // namespace kd
