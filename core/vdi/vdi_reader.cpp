// The VDI reader: dynamic and fixed images of major version 1.
#include <fmt/format.h>

#include <array>
#include <bit>

#include "core/image/block_table.h"
#include "core/image/endian.h"
#include "core/vdi/vdi.h"
#include "core/vdi/vdi_layout.h"

namespace kd {
namespace {

constexpr std::uint64_t max_blocks = 4'194'304;

bool vdi_absent(std::uint32_t entry) {
    return entry == vdi_block_absent || entry == vdi_block_zero;
}

}  // namespace

OpenResult<std::unique_ptr<ImageSource>> open_vdi(const std::string& path) {
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto file_length = file->length();
    if (!file_length) return std::unexpected(could_not_be_read(path, file_length.error()));
    const std::uint64_t length = *file_length;
    std::array<std::byte, 512> h;
    if (length < h.size()) return std::unexpected(truncated("the header", h.size(), length));
    if (auto r = file->read_exact_at(0, h); !r)
        return std::unexpected(could_not_be_read(path, r.error()));

    if (const auto signature = load_le<std::uint32_t>(h.data() + 64); signature != vdi_signature) {
        return std::unexpected(refused(fmt::format(
            "{} does not carry the VirtualBox signature (found 0x{:08x}).", path, signature)));
    }
    if (const auto major = load_le<std::uint32_t>(h.data() + 68) >> 16; major != 1)
        return std::unexpected(
            header_field("version", major, "is not a VDI major version this tool reads (1 is)"));
    if (const auto type = load_le<std::uint32_t>(h.data() + 76); type != 1 && type != 2) {
        return std::unexpected(refused(fmt::format(
            "this VDI is image type {}, which is a differencing or undo image rather than a "
            "self-contained disk. Merge it into its parent in VirtualBox first.",
            type)));
    }
    const auto block_bytes = load_le<std::uint32_t>(h.data() + 376);
    if (!std::has_single_bit(block_bytes))
        return std::unexpected(
            header_field("block_size", block_bytes, "must be a non-zero power of two"));
    if (block_bytes < 512 || block_bytes > 67'108'864)
        return std::unexpected(header_field("block_size", block_bytes,
                                            "is outside the range of block sizes this tool reads"));
    if (const auto extra = load_le<std::uint32_t>(h.data() + 380); extra != 0) {
        return std::unexpected(refused(fmt::format(
            "this VDI declares {} bytes of per-block extra data, a layout this tool does not read.",
            extra)));
    }
    const auto size = load_le<std::uint64_t>(h.data() + 368);
    if (size == 0)
        return std::unexpected(
            header_field("disk_size", size, "would make this an image of a disk with no sectors"));
    // The sector size becomes the size of the copy's transfers, so only real ones are taken.
    const auto sector_size = load_le<std::uint32_t>(h.data() + 360);
    if (sector_size != 0 && sector_size != 512 && sector_size != 4096)
        return std::unexpected(header_field(
            "sector_size", sector_size, "is not a sector size this tool reads (512 and 4096 are)"));
    const auto blocks = load_le<std::uint32_t>(h.data() + 384);
    if (blocks < size / block_bytes + (size % block_bytes != 0))
        return std::unexpected(header_field("blocks_in_image", blocks,
                                            "is too small to describe the disk the header claims"));
    if (blocks > max_blocks)
        return std::unexpected(
            header_field("blocks_in_image", blocks,
                         "would need a block map larger than this tool will allocate"));
    const std::uint64_t map_offset = load_le<std::uint32_t>(h.data() + 340);
    const std::uint64_t map_end = map_offset + std::uint64_t{blocks} * 4;
    if (map_offset < 512 || map_end > length)
        return std::unexpected(truncated("the block map", map_end, length));
    const std::uint64_t data_offset = load_le<std::uint32_t>(h.data() + 344);
    if (data_offset > length || data_offset < map_end)
        return std::unexpected(truncated("the data area", data_offset, length));

    const BlockTableShape shape{.entries = blocks,
                                .table_offset = map_offset,
                                .base = data_offset,
                                .unit = block_bytes,
                                .block_bytes = block_bytes,
                                .absent = vdi_absent,
                                .entry_name = "a block map entry",
                                .block_name = "a data block"};
    auto entries = load_block_table(*file, path, length, shape);
    if (!entries) return std::unexpected(entries.error());
    return block_table_reader(std::move(*file), size, sector_size == 0 ? 512 : sector_size, shape,
                              std::move(*entries));
}

}  // namespace kd
