// Fingerprints of copied chunks: compared only with fingerprints of the same run, to tell an
// unchanged chunk (Delta Sync skips it) and a changed source from a lost write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image_source.h"

namespace kd {

// Four independent lanes over 32-byte blocks, so that hashing keeps up with memory.
std::uint64_t block_hash(std::span<const std::byte> bytes);

// The hash of the chunk's bytes in `verify_ranges` (relative to the chunk, in order).
std::uint64_t chunk_fingerprint(std::span<const std::byte> chunk,
                                const std::vector<ByteRange>& verify_ranges);

// The hash of where the verify ranges lie in a chunk.
std::uint64_t range_layout_hash(const std::vector<ByteRange>& verify_ranges);

// The layout hash of a piece of a zero range.
inline constexpr std::uint64_t zero_range_layout_hash = ~std::uint64_t{0};

// `ranges` (relative to a region) intersected with [chunk_start, chunk_start + length), made
// relative to the chunk.
std::vector<ByteRange> ranges_in_chunk(const std::vector<ByteRange>& ranges,
                                       std::uint64_t chunk_start, std::uint64_t length);

}  // namespace kd
