// What ntfs-3g's tools say about an NTFS volume: the oracle for the clusters the program copies
// and excludes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kd::test {

// The fixture's Windows volume: partition 3 of windows-gpt.img, 4 KiB clusters.
inline constexpr std::uint64_t windows_offset = 116736ull * 512;
inline constexpr std::uint64_t windows_length = 327680ull * 512;
inline constexpr std::uint64_t cluster = 4096;

// The runs (first cluster, cluster count) of the unnamed data of `paths` on the NTFS volume
// file `volume`, as ntfscluster lists them.
std::vector<std::pair<std::uint64_t, std::uint64_t>> clusters_of(
    const std::string& volume, const std::vector<std::string>& paths);

// The in-use bit of each of the first `count` clusters of `volume`, from its $Bitmap.
std::vector<bool> used_clusters(const std::string& volume, std::uint64_t count);

// The disk offset of the first cluster of `path` on the fixture's Windows volume.
std::uint64_t fixture_file_offset(const std::string& path);

}  // namespace kd::test

namespace kd::test {

// A copy of the fixture disk file `disk` as a clone with the default exclusions leaves it: in
// the Windows volume, the clusters the volume does not use and those of pagefile.sys,
// hiberfil.sys, swapfile.sys and System Volume Information's file are zeros. Written to
// `expected`.
void write_expected_clone(const std::string& disk, const std::string& expected);

}  // namespace kd::test
