#include "core/bitmap/byte_ranges.h"

#include <algorithm>

namespace kd {

void append_range(std::vector<ByteRange>& ranges, std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    if (!ranges.empty() && start <= ranges.back().end) {
        ranges.back().end = std::max(ranges.back().end, end);
        return;
    }
    ranges.push_back({start, end});
}

std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& from,
                                       const std::vector<ByteRange>& remove) {
    std::vector<ByteRange> out;
    std::size_t r = 0;
    for (const ByteRange& range : from) {
        std::uint64_t cursor = range.start;
        // Removals that end before this range cannot touch any later one either.
        while (r < remove.size() && remove[r].end <= cursor) ++r;
        for (std::size_t i = r; i < remove.size() && remove[i].start < range.end; ++i) {
            if (remove[i].start > cursor) out.push_back({cursor, remove[i].start});
            cursor = std::max(cursor, remove[i].end);
            if (cursor >= range.end) break;
        }
        if (cursor < range.end) out.push_back({cursor, range.end});
    }
    return out;
}

std::vector<ByteRange> normalise_ranges(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges)
        append_range(out, r.start, r.end);
    return out;
}

std::vector<ByteRange> bridge_ranges(const std::vector<ByteRange>& ranges,
                                     std::uint64_t merge_gap) {
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        if (!out.empty() && r.start - out.back().end <= merge_gap) {
            out.back().end = r.end;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

void clip_ranges(std::vector<ByteRange>& ranges, std::uint64_t length) {
    while (!ranges.empty() && ranges.back().start >= length) ranges.pop_back();
    if (!ranges.empty() && ranges.back().end > length) ranges.back().end = length;
}

}  // namespace kd
