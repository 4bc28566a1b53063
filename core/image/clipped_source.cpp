#include "core/image/clipped_source.h"

#include "core/image/image_errors.h"

namespace kd {

Result<void> ClippedSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
    return source_->read_at(offset, buffer);
}

Result<AllocatedRanges> ClippedSource::allocated_ranges() {
    auto ranges = source_->allocated_ranges();
    if (!ranges || !ranges->has_value()) return ranges;
    std::vector<ByteRange> clipped;
    for (const ByteRange& r : **ranges) {
        if (r.start >= size_) break;
        clipped.push_back({r.start, std::min(r.end, size_)});
    }
    return AllocatedRanges(std::move(clipped));
}

std::optional<std::uint64_t> data_end(const AllocatedRanges& ranges) {
    if (!ranges) return std::nullopt;
    return ranges->empty() ? 0 : ranges->back().end;
}

}  // namespace kd
