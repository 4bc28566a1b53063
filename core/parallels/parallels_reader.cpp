// The Parallels disk reader: a disk.hds-style file with either signature, refused while marked
// in use.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

#include "core/image/block_table.h"
#include "core/image/endian.h"
#include "platform/utf8.h"
#include "core/parallels/parallels.h"
#include "core/parallels/parallels_layout.h"
#include "core/text/shown_text.h"

namespace kd {
namespace {

constexpr std::uint64_t max_bat_entries = 4'194'304;

bool parallels_absent(std::uint32_t entry) {
    return entry == 0;
}

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::span<const std::byte> bytes) {
    const std::string raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = 1;
        while (n <= 4 && i + n <= raw.size() && !is_valid_utf8(raw.substr(i, n)))
            ++n;
        if (n <= 4 && i + n <= raw.size()) {
            text += raw.substr(i, n);
            i += n;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

}  // namespace

OpenResult<std::unique_ptr<ImageSource>> open_parallels_disk(const std::string& path) {
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto file_length = file->length();
    if (!file_length) return std::unexpected(could_not_be_read(path, file_length.error()));
    const std::uint64_t length = *file_length;
    std::array<std::byte, 64> h;
    if (length < h.size()) return std::unexpected(truncated("the header", h.size(), length));
    if (auto r = file->read_exact_at(0, h); !r)
        return std::unexpected(could_not_be_read(path, r.error()));

    const std::string_view magic(reinterpret_cast<const char*>(h.data()), 16);
    const bool extended = magic == parallels_magic;
    if (!extended && magic != parallels_old_magic) {
        return std::unexpected(
            refused(fmt::format("{} does not begin with a Parallels magic (found {}).", path,
                                shown_text(lossy_text(std::span(h).first(16))))));
    }
    if (const auto version = load_le<std::uint32_t>(h.data() + 16); version != 2)
        return std::unexpected(header_field("version", version,
                                            "is not the Parallels version this tool reads (2 is)"));
    if (load_le<std::uint32_t>(h.data() + 44) == parallels_in_use) {
        return std::unexpected(refused(
            "this Parallels disk is marked in use, meaning it is open elsewhere or was not shut "
            "down cleanly. Close the VM, or repair the disk in Parallels Desktop, before cloning "
            "it."));
    }
    const auto tracks = load_le<std::uint32_t>(h.data() + 28);
    if (!std::has_single_bit(tracks))
        return std::unexpected(
            header_field("tracks", tracks, "must be a non-zero power of two number of sectors"));
    if (tracks > 131'072)
        return std::unexpected(
            header_field("tracks", tracks, "is a larger cluster than this tool reads"));
    const std::uint64_t sectors =
        extended ? load_le<std::uint64_t>(h.data() + 36) : load_le<std::uint32_t>(h.data() + 36);
    if (sectors >> 55)
        return std::unexpected(
            header_field("nb_sectors", sectors, "overflows when converted to bytes"));
    if (sectors == 0)
        return std::unexpected(header_field("nb_sectors", sectors,
                                            "would make this an image of a disk with no sectors"));
    const std::uint64_t size = sectors * 512;
    const std::uint64_t cluster_bytes = std::uint64_t{tracks} * 512;
    const auto bat_entries = load_le<std::uint32_t>(h.data() + 32);
    if (bat_entries < size / cluster_bytes + (size % cluster_bytes != 0))
        return std::unexpected(header_field("bat_entries", bat_entries,
                                            "is too small to describe the disk the header claims"));
    if (bat_entries > max_bat_entries)
        return std::unexpected(header_field(
            "bat_entries", bat_entries, "would need a table larger than this tool will allocate"));
    const std::uint64_t bat_end = parallels_bat_offset + std::uint64_t{bat_entries} * 4;
    if (bat_end > length)
        return std::unexpected(truncated("the block allocation table", bat_end, length));

    const BlockTableShape shape{.entries = bat_entries,
                                .table_offset = parallels_bat_offset,
                                .base = 0,
                                .unit = extended ? cluster_bytes : 512,
                                .block_bytes = cluster_bytes,
                                .absent = parallels_absent,
                                .entry_name = "a table entry",
                                .block_name = "a data cluster"};
    auto entries = load_block_table(*file, path, length, shape);
    if (!entries) return std::unexpected(entries.error());
    return block_table_reader(std::move(*file), size, 512, shape, std::move(*entries));
}

}  // namespace kd
