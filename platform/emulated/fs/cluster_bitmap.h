// A volume's allocation bitmap as its file system keeps it, one bit per cluster (1: in use),
// from the first cluster FSCTL_GET_VOLUME_BITMAP counts: NTFS's $Bitmap, and for FAT the FAT's
// entries from cluster 2 on (a non-zero entry is in use), which the FAT driver reports the
// same way.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/emulated/fs/volume_bytes.h"

namespace kd::emulated::fs {

struct ClusterBitmap {
    std::uint64_t clusters = 0;
    // Fills `buffer` with the bitmap's bytes from byte `first` (cluster 8 × first); bits of
    // clusters past the last one are 0.
    std::function<Result<void>(std::uint64_t first, std::span<std::byte> buffer)> read;
};

// The bitmap of the file system on `read`, recognised by its boot sector; a volume that holds
// neither NTFS nor FAT fails with ERROR_UNRECOGNIZED_VOLUME.
Result<ClusterBitmap> cluster_bitmap(const ReadVolume& read);

}  // namespace kd::emulated::fs
