// Paths on an NTFS volume, looked up from the root folder (record 5) through the folders'
// indexes, as Windows resolves them: names compare without regard to case (here ASCII letters
// only; the volume's $UpCase table, which also folds other scripts, is not consulted), a missing
// last component is ERROR_FILE_NOT_FOUND and a missing or non-folder intermediate one
// ERROR_PATH_NOT_FOUND. A junction or symbolic link on the way is not followed (its target lies
// outside the volume's own namespace): ERROR_PATH_NOT_FOUND.
#pragma once

#include <string>
#include <string_view>

#include "platform/emulated/fs/ntfs_file.h"
#include "platform/emulated/fs/ntfs_index.h"

namespace kd::emulated::fs {

// A name as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string utf8_name(const std::u16string& name);
// Whether two names are equal without regard to the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// Metafiles ($MFT, $Bitmap, ..., $Extend) hold the first 16 records; Windows lists and opens
// none of them by name.
inline bool is_metafile(std::uint64_t reference) {
    return record_of(reference) < 16 && record_of(reference) != root_record;
}

// The file at `path` (components separated by \ or /; empty components are ignored, so "" and
// "\" name the root).
Result<NtfsFile> find_path(const NtfsReader& reader, std::string_view path);

}  // namespace kd::emulated::fs
