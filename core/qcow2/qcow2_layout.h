// The layout of a qcow2 version 3 image as the program writes it: 64 KiB clusters, one
// refcount-table cluster, 16-bit refcounts and a one-cluster L1 table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kd {

inline constexpr std::uint32_t qcow2_magic = 0x514649FB;  // "QFI" and 0xFB
inline constexpr std::uint64_t qcow2_cluster_bytes = 65536;
inline constexpr std::uint64_t qcow2_l2_entries = qcow2_cluster_bytes / 8;
inline constexpr std::uint64_t qcow2_refcounts_per_block = qcow2_cluster_bytes / 2;
inline constexpr std::uint64_t qcow2_copied = 1ull << 63;      // COPIED flag of L1/L2 entries
inline constexpr std::uint64_t qcow2_compressed = 1ull << 62;  // a compressed cluster
inline constexpr std::uint64_t qcow2_zero_flag = 1;            // the cluster reads as zeros
inline constexpr std::uint64_t qcow2_offset_mask = 0x00FFFFFFFFFFFE00ull;  // bits 9 to 55

// Where a compressed cluster's deflate stream lies: its L2 entry holds the host offset in its
// low 62 - (cluster_bits - 8) bits and, above them, the 512-byte sectors it spans after the
// first. The stream runs from the offset to the end of its last sector (padding included).
struct Qcow2CompressedPlace {
    std::uint64_t offset = 0;
    std::uint64_t span = 0;  // bytes from `offset` to the end of the last sector
};
constexpr Qcow2CompressedPlace qcow2_compressed_place(std::uint64_t entry,
                                                      std::uint32_t cluster_bits) {
    const std::uint32_t shift = 62 - (cluster_bits - 8);
    const std::uint64_t offset = entry & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t sectors =
        ((entry >> shift) & ((std::uint64_t{1} << (cluster_bits - 8)) - 1)) + 1;
    return {offset, sectors * 512 - offset % 512};
}

struct Qcow2Layout {
    std::uint64_t data_clusters = 0;      // D
    std::uint64_t l2_tables = 0;          // G
    std::uint64_t refcount_blocks = 0;    // H
    std::uint64_t metadata_clusters = 0;  // M = G + H + 3
    std::uint64_t l1_cluster() const { return refcount_blocks + 2; }
    std::uint64_t first_l2_cluster() const { return refcount_blocks + 3; }
    // The clusters the refcount blocks can count: the file may not grow beyond them.
    std::uint64_t countable_clusters() const { return refcount_blocks * qcow2_refcounts_per_block; }
};

// The layout for a disk of `size` bytes whose refcounts can count `spare_clusters` beyond the
// data and metadata clusters, or nothing when it needs more L2 tables than the one-cluster L1
// table holds or more refcount blocks than the one-cluster refcount table names.
std::optional<Qcow2Layout> qcow2_layout(std::uint64_t size, std::uint64_t spare_clusters = 0);

// The header cluster (the header, then zeros: an end-of-extensions marker follows it).
std::vector<std::byte> qcow2_header_cluster(std::uint64_t size, const Qcow2Layout& layout);

}  // namespace kd
