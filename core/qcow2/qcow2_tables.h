// Writing a qcow2 image's metadata as the program lays it out: the L1 table naming every L2
// table, the L2 tables that hold an entry, the refcount table and the refcount blocks that
// count a cluster. Tables that would be all zeros are not written: the file reads as zeros there.
#pragma once

#include <vector>

#include "core/image/endian.h"
#include "core/image/image_file.h"
#include "core/image/index_tables.h"
#include "core/qcow2/qcow2_layout.h"

namespace kd {

// `l2_present(j)` / `fill_l2(j, out)`: L2 table j; `used_clusters`: the clusters below it may
// be counted; `fill_refcounts(j, out)`: refcount block j, into zeros.
template <class L2Present, class FillL2, class FillRefcounts>
Result<void> write_qcow2_tables(ImageFile& file, const Qcow2Layout& layout,
                                L2Present&& l2_present, FillL2&& fill_l2,
                                std::uint64_t used_clusters, FillRefcounts&& fill_refcounts) {
    std::vector<std::byte> l1(qcow2_cluster_bytes);
    for (std::uint64_t i = 0; i < layout.l2_tables; ++i)
        store_be<std::uint64_t>(
            l1.data() + 8 * i, ((layout.first_l2_cluster() + i) * qcow2_cluster_bytes) | qcow2_copied);
    if (auto r = write_trimmed(file, layout.l1_cluster() * qcow2_cluster_bytes, l1); !r) return r;
    if (auto r = write_present_tables(file, layout.first_l2_cluster() * qcow2_cluster_bytes,
                                      qcow2_cluster_bytes, layout.l2_tables, l2_present, fill_l2);
        !r)
        return r;

    std::vector<std::byte> refcount_table(qcow2_cluster_bytes);
    for (std::uint64_t j = 0; j < layout.refcount_blocks; ++j)
        store_be<std::uint64_t>(refcount_table.data() + 8 * j, (2 + j) * qcow2_cluster_bytes);
    if (auto r = write_trimmed(file, qcow2_cluster_bytes, refcount_table); !r) return r;
    return write_present_tables(
        file, 2 * qcow2_cluster_bytes, qcow2_cluster_bytes, layout.refcount_blocks,
        [&](std::uint64_t j) { return j * qcow2_refcounts_per_block < used_clusters; },
        fill_refcounts);
}

}  // namespace kd
