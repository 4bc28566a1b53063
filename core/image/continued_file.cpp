/*
 * Opens an interrupted image's file for further writing and wipes what was written past the
 * checkpoint. Opening only compares lengths and changes nothing; clearing works through the sink's
 * own read_at and write_at, so it needs a writer that has already taken up its state. Clearing
 * reads first and writes only where it finds data.
 */
#include "core/image/continued_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/image/zero_bytes.h"
#include "core/win/aligned_buffer.h"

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
    // Only a shorter file is refused. A longer one passes, because the run may have gone on
    // writing after its last checkpoint.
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
    constexpr std::uint64_t largest_unit = 2 << 20;
    // Rounds up to the next 2 MiB boundary: a frontier at 5 MiB clears up to 6 MiB. A frontier
    // exactly at 4 MiB also clears up to 6 MiB, the whole unit that starts there.
    return clear_written_blocks(sink, frontier, (frontier / largest_unit + 1) * largest_unit);
}

Result<void> clear_written_blocks(ImageSink& sink, std::uint64_t from, std::uint64_t to) {
    constexpr std::uint64_t block = 4096, piece = 1 << 20;
    // The rounded end can lie past a disk that is not a multiple of 2 MiB. If `from` is at or past
    // the end, the loop does not run.
    to = std::min(to, sink.size());
    AlignedBuffer bytes(piece);
    AlignedBuffer zeros(piece);
    std::memset(zeros.bytes().data(), 0, piece);
    // `at` starts on a block boundary so that later pieces stay aligned, while `start` keeps bytes
    // before `from` untouched. With `from` 5000, `at` is 4096 and the first block cleared is 5000
    // to 8192, 3192 bytes.
    for (std::uint64_t at = from / block * block; at < to;) {
        const std::uint64_t start = std::max(at, from);
        const std::uint64_t end = std::min(to, at + piece);
        const auto read = bytes.bytes().first(static_cast<std::size_t>(end - start));
        if (auto r = sink.read_at(start, read); !r) return r;
        for (std::uint64_t s = start; s < end;) {
            const std::uint64_t e = std::min(end, (s / block + 1) * block);
            const auto here = read.subspan(static_cast<std::size_t>(s - start),
                                           static_cast<std::size_t>(e - s));
            if (!is_all_zero(here)) {
                // A failure ends the pass with earlier blocks already cleared; a repeated pass
                // finds them zero and skips them.
                if (auto r = sink.write_at(s, zeros.bytes().first(here.size())); !r) return r;
            }
            s = e;
        }
        at = end;
    }
    return {};
}

}  // namespace kd
