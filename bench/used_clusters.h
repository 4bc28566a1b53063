// The bench's used-cluster section: `Korvadisk clone` of a disk whose NTFS volume is about a
// third full (fragmented files and a large pagefile, which is excluded), copying only the used
// clusters from a snapshot and verifying them, against partclone.ntfs copying the same volume's
// used blocks device to device, and against dd copying the whole disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::bench {

struct UsedClusters {
    std::filesystem::path dir;  // the bench's folder
    std::string program;        // our executable
    std::uint64_t size = 0;     // the disk's size
    int rounds = 1;
};

// Builds the volume with mkntfs and ntfs-3g (needs root and FUSE), times the three sides and
// prints the table. Never fails on a time; false when the section could not be set up.
bool run_used_clusters(const UsedClusters& setup);

}  // namespace kd::bench
