// What a resume ledger records of a disk or an image file, read now, and the comparison that
// tells a later run whether it still has the same source and target.
#pragma once

#include <optional>
#include <string>

#include "core/resume/resume_ledger.h"
#include "core/win/disk_identity.h"

namespace kd {

// The partition table, as a hash of its style, identifiers and entries.
std::uint64_t table_fingerprint(const PartitionTable& table);

LedgerEnd disk_facts(const DiskIdentity& disk);

// An image file (or bundle folder) at `path`: its full path, the virtual size the program read,
// and the file's own size and last write time, read through the system.
Result<LedgerEnd> file_facts(const std::string& path, std::uint64_t virtual_size);

// A target image: its full path only (the format follows from the run's options).
LedgerEnd target_file_facts(const std::string& path);

// What differs between the recorded end and the one found now, completing "the {side} ...";
// nothing when they are the same.
std::optional<std::string> end_difference(const LedgerEnd& recorded, const LedgerEnd& now);

}  // namespace kd
