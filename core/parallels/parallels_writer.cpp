// The Parallels bundle writer: clusters in the order of first write; the BAT and the finished
// header at finish. Until then the disk is marked in use.
#include <vector>

#include "core/image/endian.h"
#include "core/image/image_path.h"
#include "core/image/continued_file.h"
#include "core/image/placing_writer.h"
#include "core/image/mapped_io.h"
#include "core/parallels/parallels.h"
#include "core/parallels/parallels_layout.h"
#include "platform/sys.h"

namespace kd {
namespace {

class ParallelsWriter final : public PlacingWriter {
  public:
    ParallelsWriter(ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                    ParallelsLayout layout)
        : PlacingWriter(std::move(file), layout.first_data_cluster * parallels_cluster_bytes),
          size_(size),
          sector_size_(sector_size),
          layout_(layout),
          bat_(static_cast<std::size_t>(layout.clusters), 0),
          next_free_cluster_(layout.first_data_cluster) {}

    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
        return write_mapped(
            file_, file_length_, parallels_cluster_bytes, offset, bytes,
            [&](std::uint64_t c) { return place(c); },
            [&](std::uint64_t c) -> Result<std::uint64_t> { return place_new(c); });
    }

    std::uint64_t units() const { return bat_.size(); }

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        return read_mapped(
            file_, parallels_cluster_bytes, offset, buffer,
            [&](std::uint64_t c) -> Result<std::optional<std::uint64_t>> { return place(c); });
    }

    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }

    Result<void> finish() override {
        std::vector<std::byte> bat(bat_.size() * 4);
        for (std::size_t k = 0; k < bat_.size(); ++k)
            store_le<std::uint32_t>(bat.data() + 4 * k, bat_[k]);
        if (auto r = file_.write_at(parallels_bat_offset, bat); !r) return r;
        if (auto r = file_.write_at(0, parallels_header(layout_, false)); !r) return r;
        return file_.flush();
    }

  private:
    std::uint64_t place_new(std::uint64_t c) override {
        bat_[c] = static_cast<std::uint32_t>(next_free_cluster_++);
        noted(c);
        return std::uint64_t{bat_[c]} * parallels_cluster_bytes;
    }

    bool cannot_place(std::uint64_t c) const override { return place(c).has_value(); }

    std::optional<std::uint64_t> place(std::uint64_t cluster) const {
        if (bat_[cluster] == 0) return std::nullopt;
        return std::uint64_t{bat_[cluster]} * parallels_cluster_bytes;
    }

    std::uint64_t size_;
    std::uint32_t sector_size_;
    ParallelsLayout layout_;
    std::vector<std::uint32_t> bat_;  // 0: never written
    std::uint64_t next_free_cluster_;
};

}  // namespace

CreateResult<CreatedImage> create_parallels_bundle(const std::string& path, std::uint64_t size,
                                                   std::uint32_t sector_size) {
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    if (auto r = sys::host().create_directory(path); !r)
        return std::unexpected(file_system_error(path, r.error()));
    const ParallelsLayout layout = parallels_layout(size);
    auto file = ImageFile::create_new(path_inside(path, parallels_data_file_name));
    if (!file) return std::unexpected(file_system_error(path, file.error()));
    if (auto r = file->write_at(0, parallels_header(layout, true)); !r)
        return std::unexpected(file_system_error(path, r.error()));
    if (auto r = file->set_length(layout.first_data_cluster * parallels_cluster_bytes); !r)
        return std::unexpected(file_system_error(path, r.error()));
    {
        auto descriptor = ImageFile::create_always(path_inside(path, parallels_descriptor_name));
        if (!descriptor) return std::unexpected(file_system_error(path, descriptor.error()));
        const std::string text = parallels_descriptor(layout);
        if (auto r = descriptor->write_at(0, std::as_bytes(std::span(text.data(), text.size())));
            !r)
            return std::unexpected(file_system_error(path, r.error()));
        if (auto r = descriptor->flush(); !r)
            return std::unexpected(file_system_error(path, r.error()));
    }

    CreatedImage created;
    created.sink = std::make_unique<ParallelsWriter>(std::move(*file), size, sector_size, layout);
    created.format = ImageFormat::Parallels;
    created.virtual_size = size;
    return created;
}

CreateResult<CreatedImage> continue_parallels_bundle(const std::string& path, std::uint64_t size,
                                                     std::uint32_t sector_size,
                                                     const WriterState& state) {
    auto file = open_continued_file(path_inside(path, parallels_data_file_name), state);
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_unique<ParallelsWriter>(std::move(*file), size, sector_size,
                                                    parallels_layout(size));
    if (auto refused = writer->replay(state, writer->units())) return std::unexpected(*refused);
    CreatedImage made;
    made.sink = std::move(writer);
    made.format = ImageFormat::Parallels;
    made.virtual_size = size;
    return made;
}

}  // namespace kd
