// The qcow2 writer: data clusters in the order of first write; the tables at finish.
#include <fmt/format.h>

#include <vector>

#include "core/image/endian.h"
#include "core/image/continued_file.h"
#include "core/image/placing_writer.h"
#include "core/image/mapped_io.h"
#include "core/qcow2/qcow2.h"
#include "core/qcow2/qcow2_compressed_writer.h"
#include "core/qcow2/qcow2_layout.h"
#include "core/qcow2/qcow2_tables.h"

namespace kd {
namespace {

// Writes an image of plain clusters. A data cluster gets the next free file cluster at its first
// write and keeps it, so later writes change it in place and the file holds data in the order of
// first write, not in disk order. cluster_of_ is the only record of these places until finish
// turns it into L2 tables.
class Qcow2Writer final : public PlacingWriter {
  public:
    Qcow2Writer(ImageFile file, std::uint64_t size, std::uint32_t sector_size, Qcow2Layout layout)
        : PlacingWriter(std::move(file), layout.metadata_clusters * qcow2_cluster_bytes),
          size_(size),
          sector_size_(sector_size),
          layout_(layout),
          cluster_of_(layout.data_clusters),
          next_free_cluster_(layout.metadata_clusters) {}

    // The range is checked against the disk size first, so the cluster numbers passed to the
    // callbacks stay within cluster_of_. place answers for clusters that already have a place,
    // place_new provides one for the others.
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
        return write_mapped(
            file_, file_length_, qcow2_cluster_bytes, offset, bytes,
            [&](std::uint64_t c) { return place(c); },
            [&](std::uint64_t c) -> Result<std::uint64_t> { return place_new(c); });
    }

    // The number of data clusters, which continue_qcow2 passes to replay along with the saved
    // state.
    std::uint64_t units() const { return layout_.data_clusters; }

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        return read_mapped(
            file_, qcow2_cluster_bytes, offset, buffer,
            [&](std::uint64_t c) -> Result<std::optional<std::uint64_t>> { return place(c); });
    }

    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }

    // The L1 table and the L2 tables after it, then the refcount table and its blocks; then the
    // file is flushed. Tables and refcount blocks that would be all zeros are not written: the
    // file already reads as zeros there.
    Result<void> finish() override {
        if (auto r = write_qcow2_tables(
                file_, layout_,
                [&](std::uint64_t j) { return cluster_of_.table(j) != nullptr; },
                [&](std::uint64_t j, std::byte* out) { fill_l2_table(j, out); }, next_free_cluster_,
                [&](std::uint64_t j, std::byte* out) { fill_refcount_block(j, out); });
            !r)
            return r;
        return file_.flush();
    }

  private:
    // Call it once for each data cluster: a second call would move the cluster to a new place and
    // leave the data already written without a reference. With 5 metadata clusters the first
    // cluster written, whatever its number, goes to file cluster 5, offset 327680.
    std::uint64_t place_new(std::uint64_t c) override {
        // 32 bits are enough: the one-cluster L1 table names at most 8192 L2 tables of 8192
        // entries, which is 2^26 data clusters, and the metadata adds little to that.
        cluster_of_.set(c, static_cast<std::uint32_t>(next_free_cluster_++));
        noted(c);
        return std::uint64_t{cluster_of_.get(c)} * qcow2_cluster_bytes;
    }

    // A data cluster that has a place already cannot be given another.
    bool cannot_place(std::uint64_t c) const override { return place(c).has_value(); }

    std::optional<std::uint64_t> place(std::uint64_t cluster) const {
        const std::uint32_t at = cluster_of_.get(cluster);
        // File cluster 0 is the header, so 0 can stand for unwritten.
        if (at == 0) return std::nullopt;
        return std::uint64_t{at} * qcow2_cluster_bytes;
    }

    // Table j must exist; finish sees to that with its presence test. Slots of unwritten clusters
    // are not touched, so `out` has to arrive zeroed.
    void fill_l2_table(std::uint64_t j, std::byte* out) const {
        const std::uint32_t* entries = cluster_of_.table(j);
        for (std::uint64_t k = 0; k < qcow2_l2_entries; ++k) {
            // File cluster 5 becomes 0x8000000000050000: its byte offset with the COPIED flag,
            // which agrees with the refcount of 1 from fill_refcount_block.
            if (entries[k] != 0)
                store_be<std::uint64_t>(
                    out + 8 * k,
                    ((std::uint64_t{entries[k]} * qcow2_cluster_bytes) & qcow2_offset_mask) |
                        qcow2_copied);
        }
    }

    // Every cluster below the next free one is in use (metadata, then data in order of
    // allocation) with refcount 1.
    void fill_refcount_block(std::uint64_t j, std::byte* out) const {
        const std::uint64_t first = j * qcow2_refcounts_per_block;
        // With next_free_cluster_ at 40000, block 0 is all ones and block 1 gets 40000 - 32768 =
        // 7232 of them; the counters after that stay zero.
        const std::uint64_t end = std::min(first + qcow2_refcounts_per_block, next_free_cluster_);
        for (std::uint64_t c = first; c < end; ++c)
            store_be<std::uint16_t>(out + 2 * (c - first), 1);
    }

    std::uint64_t size_;
    std::uint32_t sector_size_;
    Qcow2Layout layout_;
    // The file cluster of each data cluster (0: unwritten), one table per L2 table.
    IndexTables<std::uint32_t, qcow2_l2_entries> cluster_of_;
    // Both the next place to give out and the end of what the refcounts cover.
    std::uint64_t next_free_cluster_;
};

}  // namespace

CreateResult<CreatedImage> create_qcow2(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, bool compressed) {
    // An existing path and a size without a layout are both refused before the file is created.
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    // The compressed writer puts a cluster stored again in a new place, so its refcounts need
    // spare room: 16385 clusters for a 1 GiB disk. The plain writer rewrites in place and needs
    // none.
    const auto layout =
        qcow2_layout(size, compressed ? qcow2_compressed_spare_clusters(size) : 0);
    if (!layout) {
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::TooLarge,
            fmt::format("a {}-byte disk needs more L2 tables than the one-cluster L1 table of a "
                        "qcow2 image written by this tool can hold.",
                        size)});
    }
    auto file = create_image_file(path);
    if (!file) return std::unexpected(file.error());
    file->mark_sparse();  // tables never written then take no space on NTFS either
    if (auto r = write_trimmed(*file, 0, qcow2_header_cluster(size, *layout)); !r)
        return std::unexpected(file_system_error(path, r.error()));
    // The file now ends where the first data cluster will go, and the table area reads as zeros
    // until the tables are written.
    if (auto r = file->set_length(layout->metadata_clusters * qcow2_cluster_bytes); !r)
        return std::unexpected(file_system_error(path, r.error()));

    CreatedImage created;
    if (compressed) {
        created.sink = compressed_qcow2_writer(std::move(*file), size, sector_size, *layout);
    } else {
        created.sink = std::make_unique<Qcow2Writer>(std::move(*file), size, sector_size, *layout);
    }
    created.compressed = compressed;
    created.format = ImageFormat::Qcow2;
    created.virtual_size = size;
    return created;
}

CreateResult<CreatedImage> continue_qcow2(const std::string& path, std::uint64_t size,
                                          std::uint32_t sector_size, const WriterState& state,
                                          bool compressed) {
    // The layout is computed again, not read from the file. It must come from the same size and
    // `compressed` as at creation, since another number of refcount blocks would shift the L2
    // tables and the start of the data.
    const auto layout =
        qcow2_layout(size, compressed ? qcow2_compressed_spare_clusters(size) : 0);
    // Without a layout create_qcow2 would have made no image, so the state cannot belong to this
    // disk.
    if (!layout) return std::unexpected(placement_mismatch());
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    CreatedImage made;
    if (compressed) {
        auto writer = continued_compressed_qcow2_writer(std::move(*file), size, sector_size,
                                                        *layout, state);
        if (!writer) return std::unexpected(writer.error());
        made.sink = std::move(*writer);
    } else {
        auto writer = std::make_unique<Qcow2Writer>(std::move(*file), size, sector_size, *layout);
        // The new writer's map is empty; the placements of the earlier run must be back in it
        // before the writer is used, or new data would go over theirs.
        if (auto refused = writer->replay(state, writer->units())) return std::unexpected(*refused);
        made.sink = std::move(writer);
    }
    made.compressed = compressed;
    made.format = ImageFormat::Qcow2;
    made.virtual_size = size;
    return made;
}

}  // namespace kd
