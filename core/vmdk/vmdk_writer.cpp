// The monolithicSparse writer.
#include <fmt/format.h>

#include <vector>

#include "core/image/endian.h"
#include "core/image/index_tables.h"
#include "core/image/continued_file.h"
#include "core/image/placing_writer.h"
#include "core/image/mapped_io.h"
#include "core/vmdk/vmdk_head.h"
#include "core/vmdk/vmdk_layout.h"
#include "core/vmdk/vmdk_sparse.h"

namespace kd {
namespace {

class VmdkWriter final : public PlacingWriter {
  public:
    VmdkWriter(ImageFile file, std::uint64_t size, std::uint32_t sector_size, VmdkLayout layout)
        : PlacingWriter(std::move(file), layout.overhead_sectors * 512),
          size_(size),
          sector_size_(sector_size),
          layout_(layout),
          grain_sectors_(layout.grains),
          next_free_sector_(layout.overhead_sectors) {}

    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
        return write_mapped(
            file_, file_length_, vmdk_grain_bytes, offset, bytes,
            [&](std::uint64_t grain) { return place(grain); },
            [&](std::uint64_t grain) -> Result<std::uint64_t> {
                // A grain table entry holds 32 bits; a grain beyond that cannot be recorded.
                if (next_free_sector_ > UINT32_MAX) return fail(invalid_data_error());
                return place_new(grain);
            });
    }

    std::uint64_t units() const { return layout_.grains; }

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        return read_mapped(file_, vmdk_grain_bytes, offset, buffer,
                           [&](std::uint64_t grain) -> Result<std::optional<std::uint64_t>> {
                               return place(grain);
                           });
    }

    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }

    // The redundant copy, then the primary one: each a directory followed by its tables; then
    // the file is flushed.
    Result<void> finish() override {
        if (auto r = write_index(vmdk_redundant_directory_sector, layout_.redundant_tables_sector);
            !r)
            return r;
        if (auto r = write_index(layout_.directory_sector, layout_.tables_sector); !r) return r;
        return file_.flush();
    }

  private:
    std::uint64_t place_new(std::uint64_t grain) override {
        grain_sectors_.set(grain, static_cast<std::uint32_t>(next_free_sector_));
        next_free_sector_ += vmdk_grain_sectors;
        noted(grain);
        return std::uint64_t{grain_sectors_.get(grain)} * 512;
    }

    bool cannot_place(std::uint64_t g) const override {
        return place(g).has_value() || next_free_sector_ > UINT32_MAX;
    }

    std::optional<std::uint64_t> place(std::uint64_t grain) const {
        const std::uint32_t sector = grain_sectors_.get(grain);
        if (sector == 0) return std::nullopt;
        return std::uint64_t{sector} * 512;
    }

    // The directory names the tables that hold a grain; the others keep their place in the
    // file (all zeros) but are not listed, so that no reader loads them.
    Result<void> write_index(std::uint64_t directory_sector, std::uint64_t tables_sector) {
        std::vector<std::byte> directory(static_cast<std::size_t>(layout_.tables * 4));
        for (std::uint64_t j = 0; j < layout_.tables; ++j)
            if (grain_sectors_.table(j) != nullptr)
                store_le<std::uint32_t>(directory.data() + 4 * j,
                                        static_cast<std::uint32_t>(tables_sector + 4 * j));
        if (auto r = file_.write_at(directory_sector * 512, directory); !r) return r;
        return write_present_tables(
            file_, tables_sector * 512, vmdk_table_bytes, layout_.tables,
            [&](std::uint64_t j) { return grain_sectors_.table(j) != nullptr; },
            [&](std::uint64_t j, std::byte* out) {
                const std::uint32_t* entries = grain_sectors_.table(j);
                for (std::size_t k = 0; k < vmdk_tables_entries; ++k)
                    store_le<std::uint32_t>(out + 4 * k, entries[k]);
            });
    }

    std::uint64_t size_;
    std::uint32_t sector_size_;
    VmdkLayout layout_;
    // The sector of each grain (0: never written), one table per grain table.
    IndexTables<std::uint32_t, vmdk_tables_entries> grain_sectors_;
    std::uint64_t next_free_sector_;
};

}  // namespace

CreateResult<CreatedImage> create_sparse_vmdk(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size) {
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    const auto layout = vmdk_layout(size);
    if (!layout) {
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::TooLarge,
            fmt::format(
                "a {}-byte disk needs more grains than a monolithicSparse VMDK can address.",
                size)});
    }
    auto file = create_image_file(path);
    if (!file) return std::unexpected(file.error());
    file->mark_sparse();  // tables never written then take no space on NTFS either

    if (auto r = write_vmdk_head(*file, path, vmdk_header(*layout), *layout, "monolithicSparse");
        !r)
        return std::unexpected(r.error());
    if (auto r = file->set_length(layout->overhead_sectors * 512); !r)
        return std::unexpected(file_system_error(path, r.error()));

    CreatedImage created;
    created.sink = std::make_unique<VmdkWriter>(std::move(*file), size, sector_size, *layout);
    created.format = ImageFormat::Vmdk;
    created.virtual_size = size;
    return created;
}

CreateResult<CreatedImage> continue_sparse_vmdk(const std::string& path, std::uint64_t size,
                                                std::uint32_t sector_size, const WriterState& state) {
    const auto layout = vmdk_layout(size);
    if (!layout) return std::unexpected(placement_mismatch());
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_unique<VmdkWriter>(std::move(*file), size, sector_size, *layout);
    if (auto refused = writer->replay(state, writer->units())) return std::unexpected(*refused);
    CreatedImage made;
    made.sink = std::move(writer);
    made.format = ImageFormat::Vmdk;
    made.virtual_size = size;
    return made;
}

}  // namespace kd
