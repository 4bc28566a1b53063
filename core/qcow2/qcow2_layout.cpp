#include "core/qcow2/qcow2_layout.h"

#include "core/image/endian.h"

namespace kd {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

}  // namespace

std::optional<Qcow2Layout> qcow2_layout(std::uint64_t size, std::uint64_t spare_clusters) {
    Qcow2Layout l;
    l.data_clusters = ceil_div(size, qcow2_cluster_bytes);
    l.l2_tables = ceil_div(l.data_clusters, qcow2_l2_entries);
    if (l.l2_tables > qcow2_l2_entries) return std::nullopt;  // L1 entries of one cluster
    const std::uint64_t counted = l.data_clusters + spare_clusters + l.l2_tables + 3;
    const std::uint64_t estimate = ceil_div(counted, qcow2_refcounts_per_block);
    l.refcount_blocks = ceil_div(counted + estimate, qcow2_refcounts_per_block);
    if (l.refcount_blocks > qcow2_cluster_bytes / 8) return std::nullopt;
    l.metadata_clusters = l.l2_tables + l.refcount_blocks + 3;
    return l;
}

std::vector<std::byte> qcow2_header_cluster(std::uint64_t size, const Qcow2Layout& l) {
    std::vector<std::byte> c(qcow2_cluster_bytes);
    std::byte* p = c.data();
    store_be<std::uint32_t>(p + 0, qcow2_magic);
    store_be<std::uint32_t>(p + 4, 3);    // version
    store_be<std::uint64_t>(p + 8, 0);    // backing_file_offset
    store_be<std::uint32_t>(p + 16, 0);   // backing_file_size
    store_be<std::uint32_t>(p + 20, 16);  // cluster_bits
    store_be<std::uint64_t>(p + 24, size);
    store_be<std::uint32_t>(p + 32, 0);                                        // crypt_method
    store_be<std::uint32_t>(p + 36, static_cast<std::uint32_t>(l.l2_tables));  // l1_size
    store_be<std::uint64_t>(p + 40, l.l1_cluster() * qcow2_cluster_bytes);
    store_be<std::uint64_t>(p + 48, qcow2_cluster_bytes);  // refcount_table_offset
    store_be<std::uint32_t>(p + 56, 1);                    // refcount_table_clusters
    store_be<std::uint32_t>(p + 60, 0);                    // nb_snapshots
    store_be<std::uint64_t>(p + 64, 0);                    // snapshots_offset
    store_be<std::uint64_t>(p + 72, 0);                    // incompatible_features
    store_be<std::uint64_t>(p + 80, 0);                    // compatible_features
    store_be<std::uint64_t>(p + 88, 0);                    // autoclear_features
    store_be<std::uint32_t>(p + 96, 4);                    // refcount_order: 16-bit
    store_be<std::uint32_t>(p + 100, 104);                 // header_length
    return c;
}

}  // namespace kd
