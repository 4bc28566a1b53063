#include "core/image/block_table.h"

#include <algorithm>
#include <span>

#include "core/image/endian.h"
#include "core/image/mapped_io.h"

namespace kd {
namespace {

class BlockTableReader final : public ImageSource {
  public:
    BlockTableReader(ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                     const BlockTableShape& shape, std::vector<std::uint32_t> entries)
        : file_(std::move(file)),
          size_(size),
          sector_size_(sector_size),
          shape_(shape),
          entries_(std::move(entries)) {}

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
        return read_mapped(file_, shape_.block_bytes, offset, buffer,
                           [&](std::uint64_t b) -> Result<std::optional<std::uint64_t>> {
                               if (shape_.absent(entries_[b])) return std::nullopt;
                               return shape_.base + std::uint64_t{entries_[b]} * shape_.unit;
                           });
    }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }
    std::uint32_t short_reads() const override { return 0; }
    Result<AllocatedRanges> allocated_ranges() override {
        std::vector<ByteRange> ranges;
        const std::uint64_t b_bytes = shape_.block_bytes;
        for (std::uint64_t b = 0; b < entries_.size() && b * b_bytes < size_; ++b) {
            if (!shape_.absent(entries_[b]))
                append_range(ranges, b * b_bytes, std::min((b + 1) * b_bytes, size_));
        }
        return ranges;
    }

  private:
    ImageFile file_;
    std::uint64_t size_;
    std::uint32_t sector_size_;
    BlockTableShape shape_;
    std::vector<std::uint32_t> entries_;
};

}  // namespace

OpenResult<std::vector<std::uint32_t>> load_block_table(ImageFile& file, const std::string& path,
                                                        std::uint64_t file_length,
                                                        const BlockTableShape& shape) {
    std::vector<std::uint32_t> entries(shape.entries);
    if (auto r = file.read_exact_at(shape.table_offset, std::as_writable_bytes(std::span(entries)));
        !r)
        return std::unexpected(could_not_be_read(path, r.error()));
    for (std::uint32_t& entry : entries) {
        entry = load_le<std::uint32_t>(reinterpret_cast<const std::byte*>(&entry));
        if (shape.absent(entry)) continue;
        const std::uint64_t relative = std::uint64_t{entry} * shape.unit;  // the readers accept units below 2^32
        if (relative > UINT64_MAX - shape.base)
            return std::unexpected(header_field(shape.entry_name, entry,
                                                "overflows when turned into a file offset"));
        const std::uint64_t at = shape.base + relative;
        if (at > file_length || shape.block_bytes > file_length - at)
            return std::unexpected(
                truncated(shape.block_name, at + shape.block_bytes, file_length));
    }
    return entries;
}

std::unique_ptr<ImageSource> block_table_reader(ImageFile file, std::uint64_t size,
                                                std::uint32_t sector_size,
                                                const BlockTableShape& shape,
                                                std::vector<std::uint32_t> entries) {
    return std::make_unique<BlockTableReader>(std::move(file), size, sector_size, shape,
                                              std::move(entries));
}

}  // namespace kd
