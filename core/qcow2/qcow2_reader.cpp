// The qcow2 reader: the header's checks in order, the whole L1 table, one cached L2 table, and
// the last compressed cluster it inflated.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/image/endian.h"
#include "core/image/inflate.h"
#include "core/image/mapped_io.h"
#include "core/qcow2/qcow2.h"
#include "core/qcow2/qcow2_layout.h"

namespace kd {
namespace {

constexpr std::uint64_t max_l1_entries = 4'194'304;
constexpr std::uint64_t version_2_header_bytes = 72;
constexpr std::uint64_t version_3_header_bytes = 104;
constexpr std::uint64_t compression_type_bit = 1ull << 3;  // an incompatible feature bit

class Qcow2Reader final : public ImageSource {
  public:
    Qcow2Reader(ImageFile file, std::uint64_t file_length, std::uint64_t size,
                std::uint32_t cluster_bits, std::vector<std::uint64_t> l1, bool compressed)
        : file_(std::move(file)),
          file_length_(file_length),
          size_(size),
          cluster_bits_(cluster_bits),
          cluster_bytes_(std::uint64_t{1} << cluster_bits),
          l2_entries_(cluster_bytes_ / 8),
          l1_(std::move(l1)),
          l2_(static_cast<std::size_t>(cluster_bytes_)),
          compressed_(compressed) {}

    // Runs of plain clusters are read through the mapping in one go; a compressed cluster is
    // inflated whole and its part copied out.
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        const auto plain = [&](std::size_t from, std::size_t to) -> Result<void> {
            if (from == to) return {};
            return read_mapped(file_, cluster_bytes_, offset + from,
                               buffer.subspan(from, to - from),
                               [&](std::uint64_t c) { return place(c); });
        };
        std::size_t run = 0, done = 0;
        while (done < buffer.size()) {
            const std::uint64_t at = offset + done;
            const std::uint64_t cluster = at / cluster_bytes_, within = at % cluster_bytes_;
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(cluster_bytes_ - within, buffer.size() - done));
            if (compressed_) {
                auto entry = entry_of(cluster);
                if (!entry) return fail(entry.error());
                if (*entry & qcow2_compressed) {
                    if (auto r = plain(run, done); !r) return r;
                    if (auto r = inflate_cluster(cluster, *entry); !r) return r;
                    std::memcpy(buffer.data() + done, inflated_.data() + within, length);
                    run = done + length;
                }
            }
            done += length;
        }
        return plain(run, done);
    }
    bool compressed() const override { return compressed_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return 512; }
    std::uint32_t short_reads() const override { return 0; }

    Result<AllocatedRanges> allocated_ranges() override {
        std::vector<ByteRange> ranges;
        const std::uint64_t clusters = size_ / cluster_bytes_ + (size_ % cluster_bytes_ != 0);
        for (std::uint64_t t = 0; t < l1_.size() && t * l2_entries_ < clusters; ++t) {
            if ((l1_[t] & qcow2_offset_mask) == 0) continue;
            if (auto r = load_l2(t); !r) return fail(r.error());
            for (std::uint64_t e = 0; e < l2_entries_; ++e) {
                const std::uint64_t c = t * l2_entries_ + e;
                if (c >= clusters) break;
                const auto entry = load_be<std::uint64_t>(l2_.data() + 8 * e);
                // A compressed cluster holds data even though it cannot be read: leaving it out
                // would let a copy write zeros in its place and report success.
                if (!(entry & qcow2_compressed) &&
                    ((entry & qcow2_zero_flag) || !(entry & qcow2_offset_mask)))
                    continue;
                append_range(ranges, c * cluster_bytes_, std::min((c + 1) * cluster_bytes_, size_));
            }
        }
        return ranges;
    }

  private:
    Result<void> load_l2(std::uint64_t table) {
        if (cached_table_ == table) return {};
        cached_table_.reset();
        if (auto r = file_.read_exact_at(l1_[table] & qcow2_offset_mask, l2_); !r) return r;
        cached_table_ = table;
        return {};
    }

    // The cluster's L2 entry; 0 where its table is absent.
    Result<std::uint64_t> entry_of(std::uint64_t cluster) {
        const std::uint64_t table = cluster / l2_entries_;
        if ((l1_[table] & qcow2_offset_mask) == 0) return 0;
        if (auto r = load_l2(table); !r) return fail(r.error());
        return load_be<std::uint64_t>(l2_.data() + 8 * (cluster % l2_entries_));
    }

    // Inflates the compressed cluster into `inflated_`. A stream that is damaged, runs past
    // the file or gives more or less than a cluster is a read error naming where it lies.
    Result<void> inflate_cluster(std::uint64_t cluster, std::uint64_t entry) {
        if (inflated_cluster_ == cluster) return {};
        inflated_cluster_.reset();
        const Qcow2CompressedPlace p = qcow2_compressed_place(entry, cluster_bits_);
        const auto damaged = [&](const std::string& what) {
            return fail(damaged_stream_error("cluster", p.offset, what));
        };
        // The writer need not pad the file to the end of the stream's last sector.
        if (p.offset >= file_length_ || p.span > round_up_512(file_length_) - p.offset)
            return damaged(fmt::format("runs to byte {} of a {}-byte file", p.offset + p.span,
                                       file_length_));
        packed_.resize(static_cast<std::size_t>(std::min(p.span, file_length_ - p.offset)));
        if (auto r = file_.read_exact_at(p.offset, packed_); !r) return r;
        inflated_.resize(static_cast<std::size_t>(cluster_bytes_));
        if (auto r = inflate_exactly(packed_, inflated_, DeflateFraming::Raw); !r)
            return damaged(r.error());
        inflated_cluster_ = cluster;
        return {};
    }

    static std::uint64_t round_up_512(std::uint64_t n) { return n + (512 - n % 512) % 512; }

    Result<std::optional<std::uint64_t>> place(std::uint64_t cluster) {
        auto found = entry_of(cluster);
        if (!found) return fail(found.error());
        const std::uint64_t entry = *found;
        if (entry & qcow2_compressed) return fail(invalid_data_error());
        const std::uint64_t at = entry & qcow2_offset_mask;
        if ((entry & qcow2_zero_flag) || at == 0) return std::nullopt;
        if (at > file_length_ || cluster_bytes_ > file_length_ - at)
            return fail(invalid_data_error());
        return at;
    }

    ImageFile file_;
    std::uint64_t file_length_;
    std::uint64_t size_;
    std::uint32_t cluster_bits_;
    std::uint64_t cluster_bytes_;
    std::uint64_t l2_entries_;
    std::vector<std::uint64_t> l1_;
    std::vector<std::byte> l2_;
    std::optional<std::uint64_t> cached_table_;
    const bool compressed_;  // some cluster is stored compressed
    std::vector<std::byte> packed_, inflated_;
    std::optional<std::uint64_t> inflated_cluster_;
};

// Every L2 entry, checked before anything is read through it: a data cluster lies whole within
// the file on a cluster boundary, a compressed one starts within it. A damaged table is found
// here, before a restore has written a byte to its target, not part way through the copy.
// Whether some cluster is compressed is the answer.
OpenResult<bool> check_l2_tables(ImageFile& file, const std::string& path,
                                 const std::vector<std::uint64_t>& l1, std::uint32_t cluster_bits,
                                 std::uint64_t length) {
    const std::uint64_t cluster_bytes = std::uint64_t{1} << cluster_bits;
    std::vector<std::byte> table(static_cast<std::size_t>(cluster_bytes));
    bool compressed = false;
    for (const std::uint64_t l1_entry : l1) {
        const std::uint64_t at = l1_entry & qcow2_offset_mask;
        if (at == 0) continue;
        if (auto r = file.read_exact_at(at, table); !r)
            return std::unexpected(could_not_be_read(path, r.error()));
        for (std::uint64_t e = 0; e < cluster_bytes / 8; ++e) {
            const auto entry = load_be<std::uint64_t>(table.data() + 8 * e);
            if (entry & qcow2_compressed) {
                const Qcow2CompressedPlace p = qcow2_compressed_place(entry, cluster_bits);
                if (p.offset >= length)
                    return std::unexpected(truncated("a compressed cluster", p.offset, length));
                compressed = true;
                continue;
            }
            const std::uint64_t data = entry & qcow2_offset_mask;
            if (data == 0) continue;
            if (data % cluster_bytes != 0)
                return std::unexpected(not_aligned("a data cluster", data, cluster_bytes));
            if (data > length || cluster_bytes > length - data)
                return std::unexpected(truncated("a data cluster", data + cluster_bytes, length));
        }
    }
    return compressed;
}

}  // namespace

OpenResult<std::unique_ptr<ImageSource>> open_qcow2(const std::string& path) {
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto file_length = file->length();
    if (!file_length) return std::unexpected(could_not_be_read(path, file_length.error()));
    const std::uint64_t length = *file_length;
    // Version 2 headers end at byte 72, version 3 headers at 104 at least; byte 104 is the
    // compression type of a header that long.
    std::array<std::byte, 112> h{};
    auto got = file->read_up_to_at(0, h);
    if (!got) return std::unexpected(could_not_be_read(path, got.error()));
    const std::uint64_t header_bytes = *got >= 8 && load_be<std::uint32_t>(h.data() + 4) == 2
                                           ? version_2_header_bytes
                                           : version_3_header_bytes;
    if (*got < header_bytes) return std::unexpected(truncated("the header", header_bytes, length));

    if (load_be<std::uint32_t>(h.data()) != qcow2_magic) {
        return std::unexpected(
            refused(fmt::format("{} does not begin with the QCOW2 magic (found {}).", path,
                                bracketed_hex(std::span(h).first(4)))));
    }
    const auto version = load_be<std::uint32_t>(h.data() + 4);
    if (version != 2 && version != 3)
        return std::unexpected(header_field(
            "version", version, "is not a QCOW2 version this tool reads (2 and 3 are)"));
    if (load_be<std::uint64_t>(h.data() + 8) != 0) {
        return std::unexpected(refused(
            "this QCOW2 has a backing file, so it is not self-contained. Flatten it first with "
            "`qemu-img convert`, which merges the chain into a single image."));
    }
    if (load_be<std::uint32_t>(h.data() + 32) != 0) {
        return std::unexpected(refused(
            "this QCOW2 is encrypted. Decrypt it with `qemu-img convert` before cloning; this tool "
            "never handles image keys."));
    }
    if (version == 3) {
        const auto incompatible = load_be<std::uint64_t>(h.data() + 72);
        if ((incompatible & ~(std::uint64_t{3} | compression_type_bit)) != 0) {
            return std::unexpected(refused(fmt::format(
                "this QCOW2 sets incompatible feature bits {:#x}, which this tool does not read "
                "(an external data file or extended L2 entries). Convert it with `qemu-img "
                "convert -O qcow2` first.",
                incompatible)));
        }
        if (incompatible & compression_type_bit) {
            const auto header_length = load_be<std::uint32_t>(h.data() + 100);
            if (header_length <= 104 || *got <= 104)
                return std::unexpected(header_field(
                    "header_length", header_length,
                    "leaves out the compression type its feature bits say it has"));
            const auto type = std::to_integer<std::uint32_t>(h[104]);
            if (type == 1)
                return std::unexpected(refused(
                    "this QCOW2 compresses its clusters with zstd, which this version does not "
                    "read (it reads deflate). Convert it with `qemu-img convert -O qcow2 -o "
                    "compression_type=zlib` first."));
            if (type != 0)
                return std::unexpected(header_field("compression_type", type,
                                                    "is not a compression this tool reads"));
        }
        if ((incompatible & 3) != 0) {
            return std::unexpected(refused(fmt::format(
                "this QCOW2 sets incompatible feature bits {:#x}. Bit 0 means it was not shut down "
                "cleanly and bit 1 that QEMU marked it corrupt; run `qemu-img check -r all` on it "
                "first.",
                incompatible)));
        }
        if (const auto order = load_be<std::uint32_t>(h.data() + 96); order >= 7)
            return std::unexpected(
                header_field("refcount_order", order, "is outside the range the format permits"));
    }
    const auto cluster_bits = load_be<std::uint32_t>(h.data() + 20);
    if (cluster_bits < 9 || cluster_bits > 21)
        return std::unexpected(header_field("cluster_bits", cluster_bits,
                                            "is outside the 9 to 21 the format permits"));
    const auto size = load_be<std::uint64_t>(h.data() + 24);
    if (size == 0)
        return std::unexpected(
            header_field("size", size, "would make this an image of a disk with no sectors"));
    if (size % 512 != 0)
        return std::unexpected(
            header_field("size", size, "is not a whole number of 512-byte sectors"));
    const std::uint64_t cluster_bytes = std::uint64_t{1} << cluster_bits;
    const std::uint64_t clusters = size / cluster_bytes + (size % cluster_bytes != 0);
    const std::uint64_t per_table = cluster_bytes / 8;
    const std::uint64_t tables_needed = clusters / per_table + (clusters % per_table != 0);
    const auto l1_size = load_be<std::uint32_t>(h.data() + 36);
    if (l1_size < tables_needed)
        return std::unexpected(header_field("l1_size", l1_size,
                                            "is too small to describe the disk the header claims"));
    if (l1_size > max_l1_entries)
        return std::unexpected(header_field(
            "l1_size", l1_size, "would need a table larger than this tool will allocate"));
    const auto l1_offset = load_be<std::uint64_t>(h.data() + 40);
    if (l1_offset == 0 || l1_offset % cluster_bytes != 0)
        return std::unexpected(
            header_field("l1_table_offset", l1_offset, "is not a non-zero cluster-aligned offset"));
    const std::uint64_t l1_bytes = std::uint64_t{l1_size} * 8;
    if (l1_offset > length || l1_bytes > length - l1_offset)
        return std::unexpected(truncated("the L1 table", l1_offset + l1_bytes, length));

    std::vector<std::byte> raw(static_cast<std::size_t>(l1_bytes));
    if (auto r = file->read_exact_at(l1_offset, raw); !r)
        return std::unexpected(could_not_be_read(path, r.error()));
    std::vector<std::uint64_t> l1(l1_size);
    std::vector<std::uint64_t> tables;  // the L2 tables' offsets, to find one named twice
    for (std::size_t i = 0; i < l1.size(); ++i) {
        l1[i] = load_be<std::uint64_t>(raw.data() + 8 * i);
        const std::uint64_t at = l1[i] & qcow2_offset_mask;
        if (at == 0) continue;
        if (at % cluster_bytes != 0)
            return std::unexpected(not_aligned("an L2 table", at, cluster_bytes));
        if (at > length || cluster_bytes > length - at)
            return std::unexpected(truncated("an L2 table", at + cluster_bytes, length));
        tables.push_back(at);
    }
    // Every table must be a cluster of its own, so the work of walking the tables is bounded by
    // the file's length rather than by what the header claims.
    std::ranges::sort(tables);
    if (const auto twice = std::ranges::adjacent_find(tables); twice != tables.end()) {
        return std::unexpected(refused(fmt::format(
            "the L1 table names the L2 table at byte {} more than once. The image is corrupt.",
            *twice)));
    }
    auto compressed = check_l2_tables(*file, path, l1, cluster_bits, length);
    if (!compressed) return std::unexpected(compressed.error());
    return std::make_unique<Qcow2Reader>(std::move(*file), length, size, cluster_bits,
                                         std::move(l1), *compressed);
}

}  // namespace kd
