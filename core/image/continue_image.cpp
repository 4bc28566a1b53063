#include "core/image/continue_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/image/partial_image.h"
#include "core/image/plain_file.h"

namespace kd {
namespace {

ImageCreateError cannot_continue(std::string text) {
    return ImageCreateError{ImageCreateError::Kind::FileSystem, std::move(text)};
}

// A data file that holds the disk one to one: cut back to the frontier and extended again, so
// that its tail reads as zeros (a hole on a sparse file).
CreateResult<CreatedImage> continue_raw(const std::string& path, std::uint64_t size,
                                        std::uint32_t sector_size, const WriterState& state,
                                        std::uint64_t frontier) {
    auto file = ImageFile::open_write(path);
    if (!file)
        return std::unexpected(cannot_continue(
            fmt::format("{} could not be opened: {}", path, file.error().message())));
    auto length = file->length();
    if (!length)
        return std::unexpected(cannot_continue(
            fmt::format("{} could not be read: {}", path, length.error().message())));
    if (*length != size || state.file_length != size)
        return std::unexpected(cannot_continue(
            fmt::format("{} is {} bytes long; the interrupted run left it {} bytes long.", path,
                        *length, state.file_length)));
    const bool sparse = file->mark_sparse();
    if (auto r = file->set_length(std::min(frontier, size)); !r)
        return std::unexpected(cannot_continue(
            fmt::format("{} could not be cut back: {}", path, r.error().message())));
    if (auto r = file->set_length(size); !r)
        return std::unexpected(cannot_continue(
            fmt::format("{} could not be sized: {}", path, r.error().message())));
    CreatedImage made;
    made.sink = std::make_unique<PlainFileWriter>(path, std::move(*file), size, sector_size, sparse);
    made.format = ImageFormat::Raw;
    made.virtual_size = size;
    made.sparse = sparse;
    made.file_length = size;
    return made;
}

}  // namespace

bool continuable_format(ImageFormat format, bool compressed) {
    return format == ImageFormat::Raw && !compressed;
}

CreateResult<CreatedImage> continue_image(ImageFormat format, const std::string& final_path,
                                          std::uint64_t size, std::uint32_t sector_size,
                                          const WriterState& state, std::uint64_t frontier) {
    const std::string path = partial_name(final_path);
    if (format == ImageFormat::Raw) return continue_raw(path, size, sector_size, state, frontier);
    return std::unexpected(cannot_continue(
        fmt::format("a {} image cannot be continued by this version.", display_name(format))));
}

}  // namespace kd
