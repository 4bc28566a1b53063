/*
 * Turns a disk's identity into a record, with a nested record for each partition. The order of the
 * put calls is the key order in the JSON, and a missing model or serial is kept as null instead of
 * being left out.
 */
#include "core/record/disk_record.h"

#include <fmt/format.h>

namespace kd {

AuditRecord disk_record(const DiskIdentity& disk) {
    AuditRecord r;
    r.put("selector", fmt::format("disk:{}", disk.number));
    r.put("index", disk.number);
    r.put("model", text_or_null(disk.model));
    r.put("serial", text_or_null(disk.serial));
    r.put("bus", bus_name(disk.bus));
    r.put("removable", disk.removable);
    r.put("size_bytes", disk.size_bytes);
    r.put("logical_sector_bytes", disk.logical_sector_bytes);
    r.put("physical_sector_bytes", disk.physical_sector_bytes);
    r.put("partition_table", describe(disk.table));
    AuditList partitions;
    for (const PartitionEntry& p : disk.table.partitions) {
        AuditRecord entry;
        entry.put("number", p.number);
        entry.put("kind", p.kind);
        entry.put("offset_bytes", p.offset_bytes);
        entry.put("length_bytes", p.length_bytes);
        // Hands over the entry's list without copying it; entry is built anew in each round.
        partitions.emplace_back(std::move(entry));
    }
    r.put("partitions", std::move(partitions));
    return r;
}

}  // namespace kd
