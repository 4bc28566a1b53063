// Disks for the bench built by real tools: an NTFS volume about a third full (mkntfs, filled
// through ntfs-3g), and a system disk laid out as Windows Setup lays one out around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::bench {

// The NTFS volume file of `bytes`: a pagefile.sys a tenth of it, a quarter of it written in
// fragments over twelve files, a third of those deleted; its boot sector says it starts at
// `start_sector` of its disk. Needs root and FUSE; `dir` holds the mount point.
bool make_ntfs_volume(const std::filesystem::path& dir, const std::string& volume,
                      std::uint64_t bytes, std::uint64_t start_sector);

// A GPT disk of `size`: an EFI system partition (FAT32, an eighth of the disk up to 100 MiB)
// at 1 MiB, then an NTFS partition to the end holding such a volume.
bool make_system_disk(const std::filesystem::path& dir, const std::string& disk,
                      std::uint64_t size);

}  // namespace kd::bench
