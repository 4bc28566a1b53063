#include "core/image/written_ranges.h"

#include <algorithm>

namespace kd {

void WrittenRanges::add(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // Copies write in ascending order: the common case extends the last range.
    if (ranges_.empty() || start > ranges_.back().end) {
        ranges_.push_back({start, end});
        return;
    }
    // The first range that ends at or after `start` may touch; merge every range up to the last
    // one that begins at or before `end`.
    auto first = std::ranges::lower_bound(ranges_, start, {}, &ByteRange::end);
    auto last = std::ranges::upper_bound(ranges_, end, {}, &ByteRange::start);
    if (first == last) {
        ranges_.insert(first, {start, end});
        return;
    }
    first->start = std::min(first->start, start);
    first->end = std::max((last - 1)->end, end);
    ranges_.erase(first + 1, last);
}

}  // namespace kd
