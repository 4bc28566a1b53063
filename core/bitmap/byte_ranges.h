// Arithmetic on sorted, non-overlapping byte-range lists: what the used-cluster map and the
// exclusions build regions' maps from.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image/image_source.h"

namespace kd {

// Appends [start, end) to sorted `ranges`, extending the last range when the new one touches or
// overlaps it. `start` must not lie before the last range's start.
void append_range(std::vector<ByteRange>& ranges, std::uint64_t start, std::uint64_t end);

// The parts of `from` that no range of `remove` covers, in order.
std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& from,
                                       const std::vector<ByteRange>& remove);

// Sorts ranges in any order and joins those that overlap or touch.
std::vector<ByteRange> normalise_ranges(std::vector<ByteRange> ranges);

// `ranges` with every gap of at most `merge_gap` bytes filled: fewer, longer ranges to copy.
std::vector<ByteRange> bridge_ranges(const std::vector<ByteRange>& ranges,
                                     std::uint64_t merge_gap);

// Cuts sorted `ranges` to [0, length): ranges from `length` on are dropped, the last is lowered.
void clip_ranges(std::vector<ByteRange>& ranges, std::uint64_t length);

}  // namespace kd
