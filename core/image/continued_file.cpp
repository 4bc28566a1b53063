#include "core/image/continued_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/image/zero_bytes.h"

namespace kd {

CreateResult<ImageFile> open_continued_file(const std::string& path, const WriterState& state) {
    auto file = ImageFile::open_write(path);
    if (!file)
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::FileSystem,
            fmt::format("{} could not be opened: {}", path, file.error().message())});
    auto length = file->length();
    if (!length)
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::FileSystem,
            fmt::format("{} could not be read: {}", path, length.error().message())});
    if (*length < state.file_length)
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::FileSystem,
            fmt::format("{} is {} bytes long; the interrupted run had written {} bytes of it.",
                        path, *length, state.file_length)});
    return std::move(*file);
}

ImageCreateError placement_mismatch() {
    return ImageCreateError{ImageCreateError::Kind::FileSystem,
                            "the ledger's record of the image's units does not fit the image."};
}

Result<void> clear_beyond_frontier(ImageSink& sink, std::uint64_t frontier) {
    constexpr std::uint64_t largest_unit = 2 << 20, block = 4096;
    const std::uint64_t end = std::min(sink.size(), (frontier / largest_unit + 1) * largest_unit);
    std::vector<std::byte> bytes(block);
    const std::vector<std::byte> zeros(block);
    for (std::uint64_t at = frontier / block * block; at < end; at += block) {
        const std::uint64_t from = std::max(at, frontier);
        const auto piece = std::span(bytes).first(static_cast<std::size_t>(std::min(end, at + block) - from));
        if (auto r = sink.read_at(from, piece); !r) return r;
        if (is_all_zero(piece)) continue;
        if (auto r = sink.write_at(from, std::span(zeros).first(piece.size())); !r) return r;
    }
    return {};
}

Result<WriterState> placed_checkpoint(ImageFile& file, std::uint64_t file_length,
                                      const std::vector<UnitRun>& placed) {
    if (auto r = file.flush(); !r) return fail(r.error());
    return WriterState{file_length, placed};
}

}  // namespace kd
