// The dynamic VDI writer: blocks in the order of first write; the block map written all absent
// at creation and complete at finish.
#include <algorithm>
#include <array>
#include <vector>

#include "core/image/endian.h"
#include "core/image/continued_file.h"
#include "core/image/placing_writer.h"
#include "core/image/mapped_io.h"
#include "core/vdi/vdi.h"
#include "core/vdi/vdi_layout.h"

namespace kd {
namespace {

constexpr std::size_t map_batch_entries = 256 * 1024;  // 1 MiB of map per write

template <class Entry>
Result<void> write_vdi_map(ImageFile& file, std::size_t entries, Entry&& entry) {
    std::vector<std::byte> batch;
    for (std::size_t first = 0; first < entries; first += map_batch_entries) {
        const std::size_t n = std::min(map_batch_entries, entries - first);
        batch.resize(4 * n);
        for (std::size_t k = 0; k < n; ++k)
            store_le<std::uint32_t>(batch.data() + 4 * k, entry(first + k));
        if (auto r = file.write_at(vdi_map_offset + 4 * std::uint64_t{first}, batch); !r) return r;
    }
    return {};
}

class VdiWriter final : public PlacingWriter {
  public:
    VdiWriter(ImageFile file, std::uint64_t size, std::uint32_t sector_size, VdiLayout layout)
        : PlacingWriter(std::move(file), layout.data_offset),
          size_(size),
          sector_size_(sector_size),
          layout_(layout),
          map_(static_cast<std::size_t>(layout.blocks), vdi_block_absent) {}

    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
        return write_mapped(
            file_, file_length_, vdi_block_bytes, offset, bytes,
            [&](std::uint64_t b) { return place(b); },
            [&](std::uint64_t b) -> Result<std::uint64_t> { return place_new(b); });
    }

    std::uint64_t units() const { return map_.size(); }

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        return read_mapped(
            file_, vdi_block_bytes, offset, buffer,
            [&](std::uint64_t b) -> Result<std::optional<std::uint64_t>> { return place(b); });
    }

    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }

    // The whole block map, then the count of allocated blocks in the header; then the file is
    // flushed.
    Result<void> finish() override {
        if (auto r = write_vdi_map(file_, map_.size(), [&](std::size_t k) { return map_[k]; }); !r)
            return r;
        std::array<std::byte, 4> count;
        store_le<std::uint32_t>(count.data(), allocated_);
        if (auto r = file_.write_at(vdi_blocks_allocated_offset, count); !r) return r;
        return file_.flush();
    }

  private:
    std::uint64_t place_new(std::uint64_t b) override {
        map_[b] = allocated_++;
        noted(b);
        return layout_.data_offset + std::uint64_t{map_[b]} * vdi_block_bytes;
    }

    bool cannot_place(std::uint64_t b) const override { return place(b).has_value(); }

    std::optional<std::uint64_t> place(std::uint64_t block) const {
        if (map_[block] == vdi_block_absent) return std::nullopt;
        return layout_.data_offset + std::uint64_t{map_[block]} * vdi_block_bytes;
    }

    std::uint64_t size_;
    std::uint32_t sector_size_;
    VdiLayout layout_;
    std::vector<std::uint32_t> map_;
    std::uint32_t allocated_ = 0;
};

}  // namespace

CreateResult<CreatedImage> create_vdi(const std::string& path, std::uint64_t size,
                                      std::uint32_t sector_size) {
    const VdiLayout layout = vdi_layout(size);
    auto file = create_image_file(path);
    if (!file) return std::unexpected(file.error());
    const VdiIdentity identity{new_guid_windows_layout(), new_guid_windows_layout()};
    if (auto r = file->write_at(0, vdi_header(size, sector_size, layout, identity)); !r)
        return std::unexpected(file_system_error(path, r.error()));
    // Every block absent until finish: a map of zeros would send every block to data block 0,
    // so a file left by an interrupted run would read one block's data everywhere.
    if (auto r = write_vdi_map(*file, static_cast<std::size_t>(layout.blocks),
                               [](std::size_t) { return vdi_block_absent; });
        !r)
        return std::unexpected(file_system_error(path, r.error()));
    if (auto r = file->set_length(layout.data_offset); !r)
        return std::unexpected(file_system_error(path, r.error()));

    CreatedImage created;
    created.sink = std::make_unique<VdiWriter>(std::move(*file), size, sector_size, layout);
    created.format = ImageFormat::Vdi;
    created.virtual_size = size;
    return created;
}

CreateResult<CreatedImage> continue_vdi(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, const WriterState& state) {
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_unique<VdiWriter>(std::move(*file), size, sector_size, vdi_layout(size));
    if (auto refused = writer->replay(state, writer->units())) return std::unexpected(*refused);
    CreatedImage made;
    made.sink = std::move(writer);
    made.format = ImageFormat::Vdi;
    made.virtual_size = size;
    return made;
}

}  // namespace kd
