// A physical disk's identity as the run record holds it.
#pragma once

#include "core/record/audit_record.h"
#include "core/win/disk_identity.h"

namespace kd {

// selector, index, model, serial, bus, removable, sizes, partition_table and partitions.
AuditRecord disk_record(const DiskIdentity& disk);

}  // namespace kd
