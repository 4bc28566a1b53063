#include "core/image/image_source.h"

namespace kd {

void append_range(std::vector<ByteRange>& ranges, std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    if (!ranges.empty() && ranges.back().end == start) {
        ranges.back().end = end;
        return;
    }
    ranges.push_back({start, end});
}

}  // namespace kd
