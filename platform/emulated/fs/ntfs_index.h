// A folder's entries from its $I30 index: the entries of the $INDEX_ROOT and of the INDX blocks
// of its $INDEX_ALLOCATION (each with its fixups), walked in the B-tree's order, which is the
// collation order of the names. Only the entries up to each node's end marker count: the bytes
// past a node's used length hold stale copies of deleted entries and are never read as entries.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/emulated/fs/ntfs_file.h"
#include "platform/emulated/fs/ntfs_reader.h"

namespace kd::emulated::fs {

struct IndexEntry {
    std::uint64_t reference = 0;  // the named file
    FileName key;                 // its $FILE_NAME, as the index duplicates it
};

// Every entry of `folder`'s $I30 index in collation order, DOS-only names included (the caller
// decides what to show). Bounded: at most 32 levels, each INDX block visited once.
Result<std::vector<IndexEntry>> index_entries(const NtfsReader& reader, const NtfsFile& folder);

}  // namespace kd::emulated::fs
