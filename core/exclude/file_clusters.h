// Where a file's clusters lie on its volume, as the file system's retrieval pointers say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/image/image_source.h"
#include "platform/result.h"

namespace kd {

// Output buffer of one retrieval-pointers call: the 16-byte header and 512 more extents.
inline constexpr std::uint32_t retrieval_pointers_buffer_bytes = 8'224;

// The byte ranges of the volume that hold `path`'s allocated clusters (holes left out), in the
// file's order. A file without clusters (its data lives in its file record) gives none; a
// file that does not exist fails with ERROR_FILE_NOT_FOUND.
Result<std::vector<ByteRange>> file_cluster_ranges(const std::string& path,
                                                   std::uint64_t cluster_size);

}  // namespace kd
