#include "core/vhdfixed/fixed_vhd.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "core/image/endian.h"
#include "core/image/continued_file.h"
#include "core/image/plain_file.h"
#include "core/vhdfixed/vhd_footer.h"

namespace kd {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// Writes the footer, with a new time stamp and unique id, after the padded data.
class FixedVhdWriter final : public PlainFileWriter {
  public:
    using PlainFileWriter::PlainFileWriter;

    Result<void> write_footer() {
        const VhdFooter footer =
            fixed_vhd_footer(size(), seconds_since_2000_now(), new_guid_big_endian());
        return file().write_at(size(), footer);
    }
    Result<void> finish() override {
        if (auto r = write_footer(); !r) return r;
        return PlainFileWriter::finish();
    }
    // Cutting the data back takes the footer with it.
    Result<void> forget_beyond(std::uint64_t frontier, std::uint64_t fence) override {
        if (auto r = PlainFileWriter::forget_beyond(frontier, fence); !r) return r;
        return write_footer();
    }
};

bool geometry_covers_exactly(std::uint64_t bytes) {
    const ChsGeometry g = vhd_geometry(bytes);
    return std::uint64_t{g.cylinders} * g.heads * g.sectors_per_track * 512 == bytes;
}

}  // namespace

// Readers that do not know the footer's creator size the disk by its geometry, which rounds
// down: the size is a whole MiB (for Azure) that the geometry also covers exactly, the first one
// at or above the source. Within 255 MiB one qualifies below the geometry's largest size; at and
// above it the size alone counts.
std::uint64_t fixed_vhd_padded_size(std::uint64_t size) {
    const std::uint64_t mebibytes = size / mib + (size % mib != 0);
    if (mebibytes >> 44) std::abort();  // no real disk comes near
    const std::uint64_t whole = mebibytes * mib;
    for (std::uint64_t candidate = whole; candidate < whole + 512 * mib; candidate += mib) {
        if (candidate > vhd_largest_geometry_bytes) break;
        if (geometry_covers_exactly(candidate)) return candidate;
    }
    return whole;
}

CreateResult<CreatedImage> create_fixed_vhd(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size) {
    const std::uint64_t padded = fixed_vhd_padded_size(size);
    auto file = create_image_file(path);
    if (!file) return std::unexpected(file.error());
    const bool sparse = file->mark_sparse();
    if (auto r = file->set_length(padded + vhd_footer_bytes); !r)
        return std::unexpected(file_system_error(path, r.error()));
    auto writer =
        std::make_unique<FixedVhdWriter>(path, std::move(*file), padded, sector_size, sparse);
    if (auto r = writer->write_footer(); !r)
        return std::unexpected(file_system_error(path, r.error()));

    CreatedImage created;
    created.sink = std::move(writer);
    created.format = ImageFormat::VhdFixed;
    created.virtual_size = padded;
    created.sparse = sparse;
    created.file_length = padded + vhd_footer_bytes;
    created.padding = padded - size;
    return created;
}

OpenResult<std::unique_ptr<ImageSource>> open_fixed_vhd(const std::string& path) {
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto length = file->length();
    if (!length) return std::unexpected(could_not_be_read(path, length.error()));
    const auto no_footer = [&] {
        return refused(fmt::format("{} does not end with a VHD footer.", path));
    };
    if (*length < vhd_footer_bytes) return std::unexpected(no_footer());

    VhdFooter footer;
    if (auto r = file->read_exact_at(*length - vhd_footer_bytes, footer); !r)
        return std::unexpected(could_not_be_read(path, r.error()));
    if (std::memcmp(footer.data(), "conectix", 8) != 0) return std::unexpected(no_footer());
    const auto footer_field = [](std::string_view name, std::uint64_t value, std::string reason) {
        return refused(fmt::format("footer field {} is {}, which {}.", name, value, reason));
    };
    // A damaged footer's size and type cannot be trusted.
    const auto stored_checksum = load_be<std::uint32_t>(footer.data() + vhd_checksum_offset);
    VhdFooter unsummed = footer;
    store_be<std::uint32_t>(unsummed.data() + vhd_checksum_offset, 0);
    if (const std::uint32_t computed = vhd_checksum(unsummed); computed != stored_checksum) {
        return std::unexpected(footer_field(
            "checksum", stored_checksum,
            fmt::format("is not the {} the footer's bytes give, so the footer is damaged",
                        computed)));
    }

    const auto type = load_be<std::uint32_t>(footer.data() + vhd_disk_type_offset);
    if (type != vhd_disk_type_fixed) {
        return std::unexpected(refused(fmt::format(
            "{} is a VHD of type {}, not a fixed disk. Types 3 and 4 are dynamic and differencing, "
            "and are read through the Windows provider instead.",
            path, type)));
    }
    const auto current_size = load_be<std::uint64_t>(footer.data() + vhd_current_size_offset);
    if (current_size == 0 || current_size > *length - vhd_footer_bytes) {
        return std::unexpected(footer_field("current size", current_size,
                                            "is larger than the data the file actually holds"));
    }
    if (current_size % 512 != 0) {
        return std::unexpected(footer_field("current size", current_size,
                                            "is not a whole number of 512-byte sectors"));
    }
    return std::make_unique<PlainFileSource>(std::move(*file), *length, current_size);
}

CreateResult<CreatedImage> continue_fixed_vhd(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size, const WriterState& state) {
    const std::uint64_t padded = fixed_vhd_padded_size(size);
    if (state.file_length != padded + vhd_footer_bytes) return std::unexpected(placement_mismatch());
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    const bool sparse = file->mark_sparse();
    CreatedImage made;
    made.sink = std::make_unique<FixedVhdWriter>(path, std::move(*file), padded, sector_size, sparse);
    made.format = ImageFormat::VhdFixed;
    made.virtual_size = padded;
    made.sparse = sparse;
    made.file_length = padded + vhd_footer_bytes;
    made.padding = padded - size;
    return made;
}

}  // namespace kd
