// A reader of a FAT volume's allocation: the BIOS parameter block, FAT32's FSInfo free count,
// and the FAT itself where that count is unknown.
#pragma once

#include <cstdint>
#include <span>

#include "platform/emulated/fs/volume_bytes.h"

namespace kd::emulated::fs {

Result<ClusterCounts> fat_cluster_counts(const ReadVolume& read);

// Where a FAT volume keeps its allocation: the first FAT and its entry width (12, 16 or 32
// bits, decided by the cluster count alone).
struct FatLayout {
    std::uint64_t cluster_size = 0;
    std::uint64_t clusters = 0;  // data clusters, numbered from 2
    std::uint64_t fat_at = 0;    // byte offset of the first FAT
    unsigned entry_bits = 0;
    std::uint32_t sector = 0;
    std::uint32_t reserved = 0;       // sectors before the first FAT
    std::uint32_t fsinfo_sector = 0;  // FAT32
};
Result<FatLayout> fat_layout(const ReadVolume& read);
// The in-use bits (a non-zero FAT entry) of data clusters 2 + 8 × first onwards, eight to a
// byte, into `buffer`; bits past the last cluster are 0.
Result<void> fat_used_bits(const ReadVolume& read, const FatLayout& layout, std::uint64_t first,
                           std::span<std::byte> buffer);

}  // namespace kd::emulated::fs
