#include "core/qcow2/qcow2_compressed_writer.h"

#include "core/image/compressed_writer.h"
#include "core/image/image_errors.h"
#include "core/image/inflate.h"
#include "core/qcow2/qcow2_tables.h"

namespace kd {
namespace {

constexpr std::uint32_t cluster_bits = 16;
constexpr std::uint32_t sectors_shift = 62 - (cluster_bits - 8);

class CompressedQcow2Writer final : public CompressedImageWriter {
  public:
    CompressedQcow2Writer(ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                          Qcow2Layout layout)
        : CompressedImageWriter(std::move(file), size, sector_size, qcow2_cluster_bytes,
                                DeflateFraming::Raw, true),
          layout_(layout),
          entries_(layout.data_clusters),
          next_free_cluster_(layout.metadata_clusters) {}

  private:
    Result<void> store(const CompressionJob& job) override {
        if (job.outcome == CompressionJob::Outcome::Zeros) {
            // A cluster with no entry reads as zeros; one stored before loses its entry.
            if (entries_.get(job.unit) != 0) entries_.set(job.unit, 0);
            return {};
        }
        if (job.outcome == CompressionJob::Outcome::AsIs) {
            if (!room_for(1)) return fail(image_full_error());
            const std::uint64_t at = next_free_cluster_++ * qcow2_cluster_bytes;
            if (auto r = out_.write(at, job.input); !r) return r;
            entries_.set(job.unit, at | qcow2_copied);
            return {};
        }
        const std::uint64_t n = job.output_bytes;
        std::uint64_t at = 0;
        if (fill_at_ != 0 && (fill_at_ + n <= cluster_end(fill_at_) ||
                              fill_at_ / qcow2_cluster_bytes + 1 == next_free_cluster_)) {
            // Into the free end of the last cluster holding streams, and on into the clusters
            // after it when it is the last cluster of the file.
            at = fill_at_;
        } else {
            at = next_free_cluster_ * qcow2_cluster_bytes;
        }
        const std::uint64_t end_cluster = (at + n + qcow2_cluster_bytes - 1) / qcow2_cluster_bytes;
        if (end_cluster > next_free_cluster_) {
            if (!room_for(end_cluster - next_free_cluster_)) return fail(image_full_error());
            next_free_cluster_ = end_cluster;
        }
        if (auto r = out_.write(at, std::span(job.output).first(n)); !r) return r;
        fill_at_ = (at + n) % qcow2_cluster_bytes == 0 ? 0 : at + n;
        const std::uint64_t extra_sectors = (at + n - 1) / 512 - at / 512;
        entries_.set(job.unit, qcow2_compressed | (extra_sectors << sectors_shift) | at);
        return {};
    }

    bool holds(std::uint64_t unit) const override { return entries_.get(unit) != 0; }

    Result<void> load(std::uint64_t unit, std::span<std::byte> out) override {
        const std::uint64_t entry = entries_.get(unit);
        if (!(entry & qcow2_compressed))
            return file_.read_exact_at(entry & qcow2_offset_mask, out);
        const auto place = qcow2_compressed_place(entry, cluster_bits);
        // The stream's last sector may run past what is written so far.
        stream_.resize(static_cast<std::size_t>(std::min(place.span, out_.end() - place.offset)));
        if (auto r = file_.read_exact_at(place.offset, stream_); !r) return r;
        if (auto inflated = inflate_exactly(stream_, out, DeflateFraming::Raw); !inflated)
            return fail(damaged_stream_error("cluster", place.offset, inflated.error()));
        return {};
    }

    // The tables, each cluster counted once for every entry that uses it; then the file ends
    // with its last cluster, which also holds the last stream's final sector.
    Result<void> write_index() override {
        IndexTables<std::uint16_t, qcow2_refcounts_per_block> counts(next_free_cluster_);
        for (std::uint64_t c = 0; c < layout_.metadata_clusters; ++c)
            counts.set(c, 1);
        for (std::uint64_t j = 0; j < entries_.tables(); ++j) {
            const std::uint64_t* table = entries_.table(j);
            for (std::uint64_t k = 0; table && k < qcow2_l2_entries; ++k) {
                if (table[k] == 0) continue;
                std::uint64_t first = (table[k] & qcow2_offset_mask) / qcow2_cluster_bytes;
                std::uint64_t last = first;
                if (table[k] & qcow2_compressed) {
                    const auto place = qcow2_compressed_place(table[k], cluster_bits);
                    first = place.offset / qcow2_cluster_bytes;
                    last = (place.offset + place.span - 1) / qcow2_cluster_bytes;
                }
                for (std::uint64_t c = first; c <= last; ++c)
                    counts.set(c, static_cast<std::uint16_t>(counts.get(c) + 1));
            }
        }
        if (auto r = out_.flush(); !r) return r;
        if (auto r = write_qcow2_tables(
                file_, layout_, [&](std::uint64_t j) { return entries_.table(j) != nullptr; },
                [&](std::uint64_t j, std::byte* out) {
                    for (std::uint64_t k = 0; k < qcow2_l2_entries; ++k)
                        store_be<std::uint64_t>(out + 8 * k, entries_.table(j)[k]);
                },
                next_free_cluster_,
                [&](std::uint64_t j, std::byte* out) {
                    const std::uint16_t* block =
                        j < counts.tables() ? counts.table(j) : nullptr;
                    for (std::uint64_t k = 0; block && k < qcow2_refcounts_per_block; ++k)
                        store_be<std::uint16_t>(out + 2 * k, block[k]);
                });
            !r)
            return r;
        return file_.set_length(next_free_cluster_ * qcow2_cluster_bytes);
    }

    WriterState index_state() const override {
        // The last cluster holding streams is written only as far as its last stream.
        WriterState state;
        state.file_length = fill_at_ != 0 ? fill_at_ : next_free_cluster_ * qcow2_cluster_bytes;
        state.append_at = fill_at_;
        for (std::uint64_t j = 0; j < entries_.tables(); ++j) {
            const std::uint64_t* table = entries_.table(j);
            for (std::uint64_t k = 0; table && k < qcow2_l2_entries; ++k)
                if (table[k] != 0) state.entries.push_back({j * qcow2_l2_entries + k, table[k]});
        }
        return state;
    }

    // Every entry names a cluster of the image's and data between the metadata and the end.
    bool take_up_index(const WriterState& state) override {
        const std::uint64_t clusters =
            (state.file_length + qcow2_cluster_bytes - 1) / qcow2_cluster_bytes;
        const std::uint64_t data_start = layout_.metadata_clusters * qcow2_cluster_bytes;
        if (clusters < layout_.metadata_clusters || clusters > layout_.countable_clusters())
            return false;
        // A part-filled last cluster is where the next stream goes, and only then.
        const bool part_filled = state.file_length % qcow2_cluster_bytes != 0;
        if (part_filled != (state.append_at != 0) ||
            (part_filled && state.append_at != state.file_length))
            return false;
        for (const UnitEntry& e : state.entries) {
            const std::uint64_t at = (e.value & qcow2_compressed)
                                         ? qcow2_compressed_place(e.value, cluster_bits).offset
                                         : e.value & qcow2_offset_mask;
            if (e.unit >= layout_.data_clusters || entries_.get(e.unit) != 0 || at < data_start ||
                at >= state.file_length)
                return false;
            entries_.set(e.unit, e.value);
        }
        next_free_cluster_ = clusters;
        fill_at_ = state.append_at;
        return true;
    }

    static std::uint64_t cluster_end(std::uint64_t at) {
        return (at / qcow2_cluster_bytes + 1) * qcow2_cluster_bytes;
    }
    bool room_for(std::uint64_t clusters) const {
        return next_free_cluster_ + clusters <= layout_.countable_clusters();
    }
    // More was stored again than the refcount blocks can count.
    static Error image_full_error() { return win32_error(win32::ERROR_DISK_FULL); }

    Qcow2Layout layout_;
    // The L2 entry of each data cluster as it will be written (0: none).
    IndexTables<std::uint64_t, qcow2_l2_entries> entries_;
    std::uint64_t next_free_cluster_;
    std::uint64_t fill_at_ = 0;  // where the next stream may go in the last stream cluster (0: none)
    std::vector<std::byte> stream_;
};

}  // namespace

std::unique_ptr<ImageSink> compressed_qcow2_writer(ImageFile file, std::uint64_t size,
                                                   std::uint32_t sector_size, Qcow2Layout layout) {
    return std::make_unique<CompressedQcow2Writer>(std::move(file), size, sector_size, layout);
}

CreateResult<std::unique_ptr<ImageSink>> continued_compressed_qcow2_writer(
    ImageFile file, std::uint64_t size, std::uint32_t sector_size, Qcow2Layout layout,
    const WriterState& state) {
    auto writer = std::make_unique<CompressedQcow2Writer>(std::move(file), size, sector_size, layout);
    if (auto refused = writer->restore(state)) return std::unexpected(*refused);
    return std::unique_ptr<ImageSink>(std::move(writer));
}

}  // namespace kd
