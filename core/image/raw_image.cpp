#include "core/image/raw_image.h"

#include <fmt/format.h>

#include "core/image/continued_file.h"
#include "core/image/plain_file.h"
#include "platform/sys.h"

namespace kd {

CreateResult<CreatedImage> create_raw_image(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size) {
    if (auto refusal = refuse_existing(path)) return std::unexpected(*refusal);
    auto file = ImageFile::create_new(path);
    if (!file) {
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::CreateFailed,
            fmt::format("{} could not be created: {}", path, file.error().message())});
    }
    const bool sparse = file->mark_sparse();
    if (auto sized = file->set_length(size); !sized) {
        return std::unexpected(
            ImageCreateError{ImageCreateError::Kind::SizeFailed,
                             fmt::format("{} was created but could not be sized: {}", path,
                                         sized.error().message())});
    }
    CreatedImage created;
    created.sink =
        std::make_unique<PlainFileWriter>(path, std::move(*file), size, sector_size, sparse);
    created.format = ImageFormat::Raw;
    created.virtual_size = size;
    created.sparse = sparse;
    created.file_length = size;
    return created;
}

OpenResult<std::unique_ptr<ImageSource>> open_raw_image(const std::string& path) {
    auto looked_up = sys::host().file_attribute_data(path);
    if (!looked_up) return std::unexpected(could_not_be_read(path, looked_up.error()));
    const std::uint64_t length = looked_up->size;
    if (length == 0 || length % 512 != 0) {
        return std::unexpected(ImageOpenError{
            ImageOpenError::Kind::RawLength,
            fmt::format("{} is {} bytes, which is not a whole number of sectors. A raw image is a "
                        "disk from byte zero, so its length is always a sector multiple - this "
                        "file is truncated, or it is not a disk image.",
                        path, length)});
    }
    auto file = ImageFile::open_read(path);
    if (!file) {
        return std::unexpected(ImageOpenError{
            ImageOpenError::Kind::OpenFailed,
            fmt::format("{} could not be opened: {}", path, file.error().message())});
    }
    return std::make_unique<PlainFileSource>(std::move(*file), length, length);
}

CreateResult<CreatedImage> continue_raw(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, const WriterState& state) {
    if (state.file_length != size) return std::unexpected(placement_mismatch());
    auto file = open_continued_file(path, state);
    if (!file) return std::unexpected(file.error());
    const bool sparse = file->mark_sparse();
    CreatedImage made;
    made.sink = std::make_unique<PlainFileWriter>(path, std::move(*file), size, sector_size, sparse);
    made.format = ImageFormat::Raw;
    made.virtual_size = size;
    made.sparse = sparse;
    made.file_length = size;
    return made;
}


}  // namespace kd
