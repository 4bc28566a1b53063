// The monolithicSparse and streamOptimized reader: the header's checks in order (a stream's
// from its footer), then the primary grain directory and its tables; a compressed grain is
// inflated whole as it is read.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <bit>
#include <unordered_map>
#include <vector>

#include "core/image/endian.h"
#include "core/image/inflate.h"
#include "core/image/mapped_io.h"
#include "core/vmdk/vmdk_layout.h"
#include "core/vmdk/vmdk_sparse.h"
#include "core/vmdkflat/flat_vmdk_descriptor.h"

namespace kd {
namespace {

constexpr std::uint32_t max_version = 3;
constexpr std::uint64_t max_grains = 16'777'216;
constexpr std::uint64_t max_grain_sectors = 131'072;
// Grain tables that lie one after another are read with one call of at most this size.
constexpr std::uint64_t table_read_bytes = 4 * 1024 * 1024;

// The grain map, held as the grain tables the directory names: directory entries that name the
// same table share one copy, and absent tables take no room, so a small file cannot make the map
// larger than the tables it holds.
struct GrainMap {
    std::uint64_t per_table = 0;
    std::vector<std::uint32_t> table_of_entry;       // per directory entry; absent_table: none
    std::vector<std::vector<std::uint32_t>> tables;  // grain sectors, 0: absent
    static constexpr std::uint32_t absent_table = 0xFFFFFFFF;

    std::uint32_t sector_of(std::uint64_t grain) const {
        const std::uint32_t t = table_of_entry[static_cast<std::size_t>(grain / per_table)];
        return t == absent_table ? 0 : tables[t][static_cast<std::size_t>(grain % per_table)];
    }
};

class VmdkReader final : public ImageSource {
  public:
    VmdkReader(ImageFile file, std::uint64_t length, std::uint64_t size, std::uint64_t grain_bytes,
               GrainMap map, bool compressed)
        : file_(std::move(file)),
          length_(length),
          size_(size),
          grain_bytes_(grain_bytes),
          map_(std::move(map)),
          compressed_(compressed) {}

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        if (compressed_) return read_compressed(offset, buffer);
        return read_mapped(file_, grain_bytes_, offset, buffer,
                           [&](std::uint64_t grain) -> Result<std::optional<std::uint64_t>> {
                               const std::uint32_t sector = map_.sector_of(grain);
                               if (sector == 0) return std::nullopt;
                               return std::uint64_t{sector} * 512;
                           });
    }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return 512; }
    Result<AllocatedRanges> allocated_ranges() override {
        std::vector<ByteRange> ranges;
        const std::uint64_t grains = size_ / grain_bytes_ + (size_ % grain_bytes_ != 0);
        for (std::size_t j = 0; j < map_.table_of_entry.size(); ++j) {
            const std::uint32_t t = map_.table_of_entry[j];
            if (t == GrainMap::absent_table) continue;
            for (std::uint64_t e = 0; e < map_.per_table; ++e) {
                const std::uint64_t g = j * map_.per_table + e;
                if (g >= grains) break;
                if (map_.tables[t][static_cast<std::size_t>(e)] != 0)
                    append_range(ranges, g * grain_bytes_, std::min((g + 1) * grain_bytes_, size_));
            }
        }
        return ranges;
    }
    std::uint32_t short_reads() const override { return 0; }
    bool compressed() const override { return compressed_; }

  private:
    Result<void> read_compressed(std::uint64_t offset, std::span<std::byte> buffer) {
        for (std::size_t done = 0; done < buffer.size();) {
            const std::uint64_t at = offset + done;
            const std::uint64_t grain = at / grain_bytes_, within = at % grain_bytes_;
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(grain_bytes_ - within, buffer.size() - done));
            const std::uint32_t sector = map_.sector_of(grain);
            if (sector == 0) {
                std::memset(buffer.data() + done, 0, length);
            } else {
                if (auto r = inflate_grain(grain, sector); !r) return r;
                std::memcpy(buffer.data() + done, inflated_.data() + within, length);
            }
            done += length;
        }
        return {};
    }

    // Inflates the grain whose marker lies at `sector` into `inflated_`: the marker must name
    // this grain, and its data must inflate to a whole grain (the disk's last one: to what is
    // left of the disk, or a whole grain). Anything else is a read error naming the marker.
    Result<void> inflate_grain(std::uint64_t grain, std::uint64_t sector) {
        if (inflated_grain_ == grain) return {};
        inflated_grain_.reset();
        const std::uint64_t at = sector * 512;
        const auto damaged = [&](const std::string& what) {
            return fail(damaged_stream_error("grain", at, what));
        };
        std::array<std::byte, vmdk_grain_marker_bytes> marker{};
        if (at > length_ || marker.size() > length_ - at)
            return damaged(fmt::format("lies beyond the end of the {}-byte file", length_));
        if (auto r = file_.read_exact_at(at, marker); !r) return r;
        const auto lba = load_le<std::uint64_t>(marker.data());
        const auto bytes = load_le<std::uint32_t>(marker.data() + 8);
        if (lba != grain * (grain_bytes_ / 512))
            return damaged(fmt::format("is marked as sector {}, not sector {}", lba,
                                       grain * (grain_bytes_ / 512)));
        if (bytes > length_ - at - marker.size())
            return damaged(fmt::format("runs to byte {} of a {}-byte file",
                                       at + marker.size() + bytes, length_));
        packed_.resize(bytes);
        if (auto r = file_.read_exact_at(at + marker.size(), packed_); !r) return r;
        const std::uint64_t rest = size_ - grain * grain_bytes_;
        inflated_.assign(static_cast<std::size_t>(grain_bytes_), std::byte{0});
        auto whole = inflate_exactly(packed_, inflated_, DeflateFraming::Zlib);
        if (!whole && rest < grain_bytes_) {
            if (inflate_exactly(packed_, std::span(inflated_).first(rest), DeflateFraming::Zlib))
                whole = {};
        }
        if (!whole) return damaged(whole.error());
        inflated_grain_ = grain;
        return {};
    }

    ImageFile file_;
    std::uint64_t length_;
    std::uint64_t size_;
    std::uint64_t grain_bytes_;
    GrainMap map_;
    const bool compressed_;  // a stream-optimised extent
    std::vector<std::byte> packed_, inflated_;
    std::optional<std::uint64_t> inflated_grain_;
};

// An open extent whose header passed the checks that come before its descriptor.
struct CheckedHeader {
    ImageFile file;
    std::uint64_t length;
    std::array<std::byte, 512> bytes;
    bool compressed = false;  // stream-optimised
};

// A stream-optimised extent written front to back keeps its grain directory's place in the
// footer: a footer marker, the footer (a copy of the header with gdOffset set), then the
// end-of-stream marker, in the last three sectors.
OpenResult<std::array<std::byte, 512>> read_footer(ImageFile& file, const std::string& path,
                                                   std::uint64_t length) {
    std::array<std::byte, 1536> tail{};
    if (length < 512 + tail.size())
        return std::unexpected(truncated("the footer", 512 + tail.size(), length));
    if (auto r = file.read_exact_at(length - tail.size(), tail); !r)
        return std::unexpected(could_not_be_read(path, r.error()));
    const bool footer_marker = load_le<std::uint64_t>(tail.data()) == 1 &&
                               load_le<std::uint32_t>(tail.data() + 8) == 0 &&
                               load_le<std::uint32_t>(tail.data() + 12) == vmdk_marker_footer;
    const bool end_marker = std::ranges::all_of(std::span(tail).last(512),
                                                [](std::byte b) { return b == std::byte{0}; });
    std::array<std::byte, 512> footer;
    std::ranges::copy(std::span(tail).subspan(512, 512), footer.begin());
    if (!footer_marker || !end_marker || load_le<std::uint32_t>(footer.data()) != vmdk_magic)
        return std::unexpected(refused(
            "this stream-optimised VMDK says its grain directory is at the end, but the file "
            "does not end with a footer. It is truncated or corrupt."));
    return footer;
}

OpenResult<CheckedHeader> open_checked_header(const std::string& path) {
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto file_length = file->length();
    if (!file_length) return std::unexpected(could_not_be_read(path, file_length.error()));
    const std::uint64_t length = *file_length;
    std::array<std::byte, 512> h;
    if (length < h.size()) return std::unexpected(truncated("the header", h.size(), length));
    if (auto r = file->read_exact_at(0, h); !r)
        return std::unexpected(could_not_be_read(path, r.error()));

    if (load_le<std::uint32_t>(h.data()) != vmdk_magic) {
        return std::unexpected(refused(fmt::format(
            "{} does not begin with the VMware sparse magic (found {}). A text descriptor pointing "
            "at flat extents is a valid VMDK but is not read by this version.",
            path, bracketed_hex(std::span(h).first(4)))));
    }
    if (const auto version = load_le<std::uint32_t>(h.data() + 4);
        version < 1 || version > max_version) {
        return std::unexpected(header_field(
            "version", version, "is not a sparse VMDK version this tool reads (1 to 3 are)"));
    }
    const auto flags = load_le<std::uint32_t>(h.data() + 8);
    if ((flags & 1) && !(h[73] == std::byte{0x0A} && h[74] == std::byte{0x20} &&
                         h[75] == std::byte{0x0D} && h[76] == std::byte{0x0A})) {
        return std::unexpected(refused(fmt::format(
            "{}'s line-ending detection bytes are wrong, which means the file was copied in text "
            "mode somewhere along the way. Its contents cannot be trusted; transfer it again in "
            "binary mode.",
            path)));
    }
    const auto algorithm = load_le<std::uint16_t>(h.data() + 77);
    const bool compressed = flags & vmdk_compressed_flag;
    if (compressed ? algorithm != vmdk_deflate : algorithm != 0) {
        return std::unexpected(refused(fmt::format(
            "this VMDK uses compression algorithm {}; only deflate (1), in a stream-optimised "
            "image, is read.",
            algorithm)));
    }
    if (compressed && !(flags & vmdk_markers_flag)) {
        return std::unexpected(refused(
            "this VMDK compresses its grains without the markers a stream-optimised image has; "
            "it is not a layout this tool reads."));
    }
    return CheckedHeader{std::move(*file), length, h, compressed};
}

}  // namespace

bool SparseVmdkFacts::is_part_of_larger_disk() const {
    return !descriptor || descriptor->extents > 1 ||
           descriptor->described_sectors > capacity_sectors;
}

std::uint64_t SparseVmdkFacts::disk_bytes() const {
    if (descriptor && descriptor->described_sectors > 0) return descriptor->described_bytes();
    return capacity_sectors > UINT64_MAX / 512 ? UINT64_MAX : capacity_sectors * 512;
}

OpenResult<SparseVmdkFacts> read_sparse_vmdk_facts(const std::string& path) {
    auto checked = open_checked_header(path);
    if (!checked) return std::unexpected(checked.error());
    auto descriptor =
        read_embedded_vmdk_descriptor(path, checked->file, checked->length, checked->bytes);
    if (!descriptor) return std::unexpected(descriptor.error());
    return SparseVmdkFacts{load_le<std::uint64_t>(checked->bytes.data() + 12),
                           std::move(*descriptor)};
}

OpenResult<std::unique_ptr<ImageSource>> open_sparse_vmdk(const std::string& path) {
    auto checked = open_checked_header(path);
    if (!checked) return std::unexpected(checked.error());
    ImageFile& file = checked->file;
    const std::uint64_t length = checked->length;
    // A delta holds only what changed since its parent: read alone, the rest would be zeros.
    auto descriptor = read_embedded_vmdk_descriptor(path, file, length, checked->bytes);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (*descriptor && (*descriptor)->has_parent()) {
        const auto& d = **descriptor;
        return std::unexpected(vmdk_delta_refusal(
            d.parent_hint ? std::optional<std::string_view>(*d.parent_hint) : std::nullopt,
            d.parent_cid.value_or("")));
    }

    std::array<std::byte, 512> h = checked->bytes;
    if (checked->compressed && load_le<std::uint64_t>(h.data() + 56) == vmdk_gd_at_end) {
        auto footer = read_footer(file, path, length);
        if (!footer) return std::unexpected(footer.error());
        h = *footer;
    }
    const auto grain_sectors = load_le<std::uint64_t>(h.data() + 20);
    if (!std::has_single_bit(grain_sectors))
        return std::unexpected(
            header_field("grainSize", grain_sectors, "must be a non-zero power of two"));
    if (grain_sectors < 8 || grain_sectors > max_grain_sectors)
        return std::unexpected(header_field("grainSize", grain_sectors,
                                            "is outside the range of grain sizes this tool reads"));
    const auto capacity = load_le<std::uint64_t>(h.data() + 12);
    if (capacity >> 55)
        return std::unexpected(
            header_field("capacity", capacity, "overflows when converted to bytes"));
    if (capacity == 0)
        return std::unexpected(header_field("capacity", capacity,
                                            "would make this an image of a disk with no sectors"));
    const std::uint64_t size = capacity * 512;
    const std::uint64_t grain_bytes = grain_sectors * 512;
    const std::uint64_t grains = size / grain_bytes + (size % grain_bytes != 0);
    if (grains > max_grains)
        return std::unexpected(header_field(
            "capacity", capacity, "would need a grain table larger than this tool will allocate"));
    const auto per_table = load_le<std::uint32_t>(h.data() + 44);
    if (per_table < 1 || per_table > 65'536)
        return std::unexpected(
            header_field("numGTEsPerGT", per_table, "is not a grain-table size this tool reads"));
    const auto directory_sector = load_le<std::uint64_t>(h.data() + 56);
    if (directory_sector >> 55)
        return std::unexpected(
            header_field("gdOffset", directory_sector, "overflows when converted to bytes"));

    const std::uint64_t tables = grains / per_table + (grains % per_table != 0);
    const std::uint64_t directory_end = directory_sector * 512 + tables * 4;
    if (directory_sector == 0 || directory_end > length)
        return std::unexpected(truncated("the grain directory", directory_end, length));
    std::vector<std::byte> directory(static_cast<std::size_t>(tables * 4));
    if (auto r = file.read_exact_at(directory_sector * 512, directory); !r)
        return std::unexpected(could_not_be_read(path, r.error()));

    const std::uint64_t table_bytes = std::uint64_t{per_table} * 4;
    for (std::uint64_t j = 0; j < tables; ++j) {
        const std::uint64_t table_sector = load_le<std::uint32_t>(directory.data() + 4 * j);
        const std::uint64_t end = table_sector * 512 + table_bytes;
        if (table_sector != 0 && end > length)
            return std::unexpected(truncated("a grain table", end, length));
    }

    GrainMap map;
    map.per_table = per_table;
    map.table_of_entry.assign(static_cast<std::size_t>(tables), GrainMap::absent_table);
    std::unordered_map<std::uint64_t, std::uint32_t> table_at_sector;
    std::vector<std::byte> batch;
    for (std::uint64_t j = 0; j < tables;) {
        const std::uint64_t table_sector = load_le<std::uint32_t>(directory.data() + 4 * j);
        if (table_sector == 0) {
            ++j;
            continue;
        }
        if (auto seen = table_at_sector.find(table_sector); seen != table_at_sector.end()) {
            map.table_of_entry[static_cast<std::size_t>(j++)] = seen->second;
            continue;
        }
        // Tables that follow one another in the file are read together.
        std::uint64_t count = 1;
        while (j + count < tables && (count + 1) * table_bytes <= table_read_bytes &&
               std::uint64_t{load_le<std::uint32_t>(directory.data() + 4 * (j + count))} * 512 ==
                   table_sector * 512 + count * table_bytes &&
               !table_at_sector.contains(table_sector + count * table_bytes / 512))
            ++count;
        batch.resize(static_cast<std::size_t>(count * table_bytes));
        if (auto r = file.read_exact_at(table_sector * 512, batch); !r)
            return std::unexpected(could_not_be_read(path, r.error()));
        for (std::uint64_t k = 0; k < count; ++k) {
            std::vector<std::uint32_t> table(per_table, 0);
            bool any_grain = false;
            for (std::uint64_t e = 0; e < per_table; ++e) {
                if ((j + k) * per_table + e >= grains) break;
                const std::uint32_t sector =
                    load_le<std::uint32_t>(batch.data() + k * table_bytes + 4 * e);
                if (sector <= 1) continue;  // absent: reads as zeros
                // A compressed grain is as long as its marker says: it is checked as it is read.
                const std::uint64_t end = std::uint64_t{sector} * 512 +
                                          (checked->compressed ? vmdk_grain_marker_bytes
                                                               : grain_bytes);
                if (end > length) return std::unexpected(truncated("a grain", end, length));
                table[static_cast<std::size_t>(e)] = sector;
                any_grain = true;
            }
            // A table without a grain is kept as no table: a large image whose writer listed
            // every table would otherwise hold them all, zeros as they are.
            std::uint32_t index = GrainMap::absent_table;
            if (any_grain) {
                index = static_cast<std::uint32_t>(map.tables.size());
                map.tables.push_back(std::move(table));
            }
            table_at_sector.emplace(table_sector + k * table_bytes / 512, index);
            map.table_of_entry[static_cast<std::size_t>(j + k)] = index;
        }
        j += count;
    }
    return std::make_unique<VmdkReader>(std::move(file), length, size, grain_bytes, std::move(map),
                                        checked->compressed);
}

}  // namespace kd
