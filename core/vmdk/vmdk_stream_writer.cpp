// The streamOptimized writer: every grain deflated behind its marker, front to back, then the
// grain tables, the directory and the footer that says where it is, and the end-of-stream
// marker. Importers that read the file as a stream find everything in the order they need it.
#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/image/compressed_writer.h"
#include "core/image/continued_file.h"
#include "core/image/endian.h"
#include "core/image/index_tables.h"
#include "core/vmdk/vmdk_head.h"
#include "core/vmdk/vmdk_layout.h"
#include "core/vmdk/vmdk_sparse.h"

namespace kd {
namespace {

constexpr std::array<std::byte, 512> zero_sector{};

std::uint64_t sectors_of(std::uint64_t bytes) {
    return (bytes + 511) / 512;
}

// A metadata marker: the sectors that follow it, and their kind.
std::array<std::byte, 512> marker(std::uint64_t sectors, std::uint32_t type) {
    std::array<std::byte, 512> m{};
    store_le<std::uint64_t>(m.data(), sectors);
    store_le<std::uint32_t>(m.data() + 12, type);
    return m;
}

class StreamVmdkWriter final : public CompressedImageWriter {
  public:
    StreamVmdkWriter(ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                     VmdkLayout layout)
        : CompressedImageWriter(std::move(file), size, sector_size, vmdk_grain_bytes,
                                DeflateFraming::Zlib, false),
          layout_(layout),
          grain_sectors_(layout.grains) {}

  private:
    Result<void> store(const CompressionJob& job) override {
        if (job.outcome == CompressionJob::Outcome::Zeros) {
            if (grain_sectors_.get(job.unit) != 0) grain_sectors_.set(job.unit, 0);
            return {};
        }
        // The format has no plain grains: every grain is a stream, incompressible ones too.
        const std::uint64_t n = job.output_bytes;
        const std::uint64_t sectors = sectors_of(vmdk_grain_marker_bytes + n);
        if (auto r = room_for(sectors); !r) return r;
        std::array<std::byte, vmdk_grain_marker_bytes> grain_marker{};
        store_le<std::uint64_t>(grain_marker.data(), job.unit * vmdk_grain_sectors);
        store_le<std::uint32_t>(grain_marker.data() + 8, static_cast<std::uint32_t>(n));
        const std::uint64_t at = next_sector_ * 512;
        if (auto r = out_.write(at, grain_marker); !r) return r;
        if (auto r = out_.write(at + grain_marker.size(), std::span(job.output).first(n)); !r)
            return r;
        const std::uint64_t padding = sectors * 512 - grain_marker.size() - n;
        if (auto r = out_.write(at + grain_marker.size() + n,
                                std::span(zero_sector).first(static_cast<std::size_t>(padding)));
            !r)
            return r;
        grain_sectors_.set(job.unit, static_cast<std::uint32_t>(next_sector_));
        next_sector_ += sectors;
        return {};
    }

    bool holds(std::uint64_t unit) const override { return grain_sectors_.get(unit) != 0; }

    Result<void> load(std::uint64_t unit, std::span<std::byte> out) override {
        const std::uint64_t at = std::uint64_t{grain_sectors_.get(unit)} * 512;
        std::array<std::byte, vmdk_grain_marker_bytes> grain_marker{};
        if (auto r = file_.read_exact_at(at, grain_marker); !r) return r;
        stream_.resize(load_le<std::uint32_t>(grain_marker.data() + 8));
        if (auto r = file_.read_exact_at(at + grain_marker.size(), stream_); !r) return r;
        if (auto inflated = inflate_exactly(stream_, out, DeflateFraming::Zlib); !inflated)
            return fail(damaged_stream_error("grain", at, inflated.error()));
        return {};
    }

    // Each table that holds a grain behind its marker, the directory behind its marker, the
    // footer behind its marker, and the end-of-stream marker.
    Result<void> write_index() override {
        std::vector<std::byte> directory(static_cast<std::size_t>(layout_.directory_sectors * 512));
        std::vector<std::byte> table(vmdk_table_bytes);
        for (std::uint64_t j = 0; j < layout_.tables; ++j) {
            const std::uint32_t* entries = grain_sectors_.table(j);
            if (entries == nullptr || std::ranges::all_of(std::span(entries, vmdk_tables_entries),
                                                          [](std::uint32_t e) { return e == 0; }))
                continue;
            if (auto r = put(marker(sectors_of(vmdk_table_bytes), vmdk_marker_grain_table)); !r)
                return r;
            for (std::size_t k = 0; k < vmdk_tables_entries; ++k)
                store_le<std::uint32_t>(table.data() + 4 * k, entries[k]);
            store_le<std::uint32_t>(directory.data() + 4 * j,
                                    static_cast<std::uint32_t>(next_sector_));
            if (auto r = put(table); !r) return r;
        }
        if (auto r = put(marker(layout_.directory_sectors, vmdk_marker_grain_directory)); !r)
            return r;
        const std::uint64_t directory_sector = next_sector_;
        if (auto r = put(directory); !r) return r;
        if (auto r = put(marker(1, vmdk_marker_footer)); !r) return r;
        if (auto r = put(vmdk_stream_header(layout_, directory_sector)); !r) return r;
        return put(zero_sector);
    }

    WriterState index_state() const override {
        WriterState state;
        state.file_length = next_sector_ * 512;
        for (std::uint64_t j = 0; j < grain_sectors_.tables(); ++j) {
            const std::uint32_t* table = grain_sectors_.table(j);
            for (std::uint64_t k = 0; table && k < vmdk_tables_entries; ++k)
                if (table[k] != 0) state.entries.push_back({j * vmdk_tables_entries + k, table[k]});
        }
        return state;
    }

    // Every entry names a grain of the image's and a marker between the head and the end.
    bool take_up_index(const WriterState& state) override {
        const std::uint64_t sectors = state.file_length / 512;
        if (state.file_length % 512 != 0 || sectors < vmdk_stream_overhead_sectors ||
            sectors > UINT32_MAX || state.append_at != 0)
            return false;
        for (const UnitEntry& e : state.entries) {
            if (e.unit >= layout_.grains || grain_sectors_.get(e.unit) != 0 ||
                e.value < vmdk_stream_overhead_sectors || e.value >= sectors)
                return false;
            grain_sectors_.set(e.unit, static_cast<std::uint32_t>(e.value));
        }
        next_sector_ = sectors;
        return true;
    }

    // A grain table entry holds 32 bits: nothing can be recorded beyond that sector.
    Result<void> room_for(std::uint64_t sectors) const {
        if (next_sector_ + sectors > UINT32_MAX) return fail(win32_error(win32::ERROR_DISK_FULL));
        return {};
    }

    // Appends whole sectors of metadata.
    Result<void> put(std::span<const std::byte> bytes) {
        if (auto r = room_for(sectors_of(bytes.size())); !r) return r;
        auto r = out_.write(next_sector_ * 512, bytes);
        next_sector_ += sectors_of(bytes.size());
        return r;
    }

    VmdkLayout layout_;
    // The sector of each grain's marker (0: no grain), one table per grain table.
    IndexTables<std::uint32_t, vmdk_tables_entries> grain_sectors_;
    std::uint64_t next_sector_ = vmdk_stream_overhead_sectors;
    std::vector<std::byte> stream_;
};

}  // namespace

CreateResult<CreatedImage> create_stream_vmdk(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size) {
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    const auto layout = vmdk_layout(size);
    if (!layout) {
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::TooLarge,
            fmt::format(
                "a {}-byte disk needs more grains than a streamOptimized VMDK can address.",
                size)});
    }
    auto file = create_image_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = write_vmdk_head(*file, path, vmdk_stream_header(*layout, vmdk_gd_at_end),
                                 *layout, "streamOptimized");
        !r)
        return std::unexpected(r.error());

    CreatedImage created;
    created.sink = std::make_unique<StreamVmdkWriter>(std::move(*file), size, sector_size, *layout);
    created.format = ImageFormat::Vmdk;
    created.virtual_size = size;
    created.compressed = true;
    return created;
}

CreateResult<CreatedImage> continue_stream_vmdk(const std::string& path, std::uint64_t size,
                                                std::uint32_t sector_size, const WriterState& state) {
    const auto layout = vmdk_layout(size);
    if (!layout) return std::unexpected(placement_mismatch());
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_unique<StreamVmdkWriter>(std::move(*file), size, sector_size, *layout);
    if (auto refused = writer->restore(state)) return std::unexpected(*refused);
    CreatedImage made;
    made.sink = std::move(writer);
    made.format = ImageFormat::Vmdk;
    made.virtual_size = size;
    made.compressed = true;
    return made;
}

}  // namespace kd
