#include "core/vmdkflat/flat_vmdk.h"

#include <fmt/format.h>

#include "core/image/image_path.h"
#include "core/image/plain_file.h"
#include "core/text/shown_text.h"
#include "core/image/continued_file.h"
#include "core/vmdkflat/flat_vmdk_descriptor.h"
#include "platform/sys.h"
#include "platform/utf8.h"

namespace kd {
namespace {

constexpr std::uint64_t max_descriptor_bytes = 1024 * 1024;

std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// At finish the descriptor is flushed too: the image is complete only once both files are.
Result<void> write_descriptor(const std::string& path, const std::string& text, bool flush) {
    auto file = ImageFile::create_always(path);
    if (!file) return fail(file.error());
    if (auto r = file->write_at(0, as_bytes(text)); !r) return r;
    return flush ? file->flush() : Result<void>{};
}

// The data file holds the disk; `finish` writes the descriptor again.
class FlatVmdkWriter final : public PlainFileWriter {
  public:
    FlatVmdkWriter(std::string path, ImageFile data, std::uint64_t size, std::uint32_t sector_size,
                   bool sparse, std::string descriptor)
        : PlainFileWriter(std::move(path), std::move(data), size, sector_size, sparse),
          descriptor_(std::move(descriptor)) {}

    Result<void> finish() override {
        if (auto r = write_descriptor(path(), descriptor_, true); !r) return r;
        return PlainFileWriter::finish();
    }

  private:
    std::string descriptor_;
};

}  // namespace

CreateResult<CreatedImage> create_flat_vmdk(const std::string& final_path, std::uint64_t size,
                                            std::uint32_t sector_size, std::string_view suffix) {
    const std::string data_name = flat_vmdk_data_file_name(final_path);
    const std::string data_path =
        std::string(folder_part(final_path)) + data_name + std::string(suffix);
    const std::string path = final_path + std::string(suffix);
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    if (auto refusal = refuse_existing(data_path)) return std::unexpected(*refusal);

    auto data = ImageFile::create_new(data_path);
    if (!data) return std::unexpected(file_system_error(path, data.error()));
    const bool sparse = data->mark_sparse();
    if (auto r = data->set_length(size); !r)
        return std::unexpected(file_system_error(path, r.error()));
    std::string descriptor = flat_vmdk_descriptor(size, data_name);
    if (auto r = write_descriptor(path, descriptor, false); !r)
        return std::unexpected(file_system_error(path, r.error()));

    CreatedImage created;
    created.sink = std::make_unique<FlatVmdkWriter>(path, std::move(*data), size, sector_size,
                                                    sparse, std::move(descriptor));
    created.format = ImageFormat::VmdkFlat;
    created.virtual_size = size;
    created.sparse = sparse;
    created.file_length = size;
    created.data_file_name = data_name;
    return created;
}

OpenResult<std::unique_ptr<ImageSource>> open_flat_vmdk(const std::string& path,
                                                        std::string_view extent_suffix) {
    const auto not_a_descriptor = [&] {
        return refused(fmt::format("{} is not a VMDK text descriptor.", path));
    };
    auto file = ImageFile::open_read(path);
    if (!file) return std::unexpected(could_not_be_read(path, file.error()));
    auto length = file->length();
    if (!length) return std::unexpected(could_not_be_read(path, length.error()));
    if (*length > max_descriptor_bytes) return std::unexpected(not_a_descriptor());
    std::string text(static_cast<std::size_t>(*length), '\0');
    if (auto r = file->read_exact_at(0, std::as_writable_bytes(std::span(text))); !r)
        return std::unexpected(could_not_be_read(path, r.error()));
    if (!text.starts_with("# Disk DescriptorFile") || !is_valid_utf8(text))
        return std::unexpected(not_a_descriptor());

    if (auto parent = descriptor_value(text, "parentFileNameHint"))
        return std::unexpected(vmdk_delta_refusal(*parent, ""));
    const std::string create_type = descriptor_value(text, "createType").value_or("");
    if (create_type != "monolithicFlat" && create_type != "vmfs") {
        return std::unexpected(refused(fmt::format(
            "this descriptor is createType {}. Only monolithicFlat and vmfs - a single flat extent "
            "- are read this way.",
            shown_text(create_type))));
    }
    std::vector<DescriptorExtent> flat;
    for (auto& e : descriptor_extents(text)) {
        if (e.type == "FLAT" || e.type == "VMFS") flat.push_back(std::move(e));
    }
    if (flat.empty()) return std::unexpected(refused("this descriptor names no FLAT extent."));
    if (flat.size() > 1) {
        return std::unexpected(refused(fmt::format(
            "this disk is split across {} extents, which this version does not join. Convert it "
            "with `vmware-vdiskmanager -r` first.",
            flat.size())));
    }
    const DescriptorExtent& extent = flat.front();
    const auto field = [](std::string_view name, std::uint64_t value, std::string_view reason) {
        return refused(fmt::format("descriptor field {} is {}, which {}.", name, value, reason));
    };
    if (extent.offset != 0) {
        return std::unexpected(field("extent offset", extent.offset,
                                     "is not zero, and only a whole-file extent is read"));
    }
    if (!is_plain_file_name(extent.file_name)) {
        return std::unexpected(refused(fmt::format(
            "this descriptor names its data file as {}, which is not a plain file name beside it. "
            "A descriptor may only refer to a file in its own folder, so this one is refused "
            "rather than followed.",
            shown_text(extent.file_name))));
    }
    if (extent.sectors >> 55) {
        return std::unexpected(
            field("extent size", extent.sectors, "overflows when converted to bytes"));
    }
    if (extent.sectors == 0) {
        return std::unexpected(field("extent size", extent.sectors,
                                     "would make this an image of a disk with no sectors"));
    }
    const std::uint64_t size = extent.sectors * 512;
    const std::string data_path =
        std::string(folder_part(path)) + extent.file_name + std::string(extent_suffix);
    const auto extent_problem = [&](std::string what) {
        return refused(fmt::format("the extent {} {}.", extent.file_name, what));
    };
    auto looked_up = sys::host().file_attribute_data(data_path);
    if (!looked_up) {
        return std::unexpected(
            extent_problem(fmt::format("could not be opened: {}", looked_up.error().message())));
    }
    if (looked_up->size < size) {
        return std::unexpected(extent_problem(
            fmt::format("holds {} bytes but the descriptor claims {}; the image is truncated",
                        looked_up->size, size)));
    }
    auto data = ImageFile::open_read(data_path);
    if (!data) {
        return std::unexpected(
            extent_problem(fmt::format("could not be opened: {}", data.error().message())));
    }
    return std::make_unique<PlainFileSource>(std::move(*data), looked_up->size, size);
}

CreateResult<CreatedImage> continue_flat_vmdk(const std::string& final_path, std::uint64_t size,
                                              std::uint32_t sector_size, const WriterState& state,
                                              std::string_view suffix) {
    const std::string data_name = flat_vmdk_data_file_name(final_path);
    const std::string data_path =
        std::string(folder_part(final_path)) + data_name + std::string(suffix);
    if (state.file_length != size) return std::unexpected(placement_mismatch());
    auto data = open_continued_file(data_path, state);
    if (!data) return std::unexpected(data.error());
    const bool sparse = data->mark_sparse();
    CreatedImage made;
    made.sink = std::make_unique<FlatVmdkWriter>(final_path + std::string(suffix), std::move(*data),
                                                 size, sector_size, sparse,
                                                 flat_vmdk_descriptor(size, data_name));
    made.format = ImageFormat::VmdkFlat;
    made.virtual_size = size;
    made.sparse = sparse;
    made.file_length = size;
    made.data_file_name = data_name;
    return made;
}

}  // namespace kd
