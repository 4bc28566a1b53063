/*
 * Hashes chunk contents and range layouts into 64-bit values, and cuts region ranges down to a
 * chunk. chunk_fingerprint combines the block_hash of each verify range and expects ranges
 * relative to the chunk, as ranges_in_chunk returns them.
 */
#include "core/copy/fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kd {
namespace {

constexpr std::uint64_t prime = 0x1000000001B3ull;

std::uint64_t load64(const std::byte* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Loads as little-endian on either kind of machine, so the hash values do not depend on byte
    // order.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

}  // namespace

std::uint64_t block_hash(std::span<const std::byte> bytes) {
    std::uint64_t l0 = 0xCBF29CE484222325ull, l1 = 0xCBF29CE41A155A9Cull,
                  l2 = 0xCBF29CE401C9E94Eull, l3 = 0xCBF29CE446908D10ull;
    const std::size_t n = bytes.size();
    const std::size_t blocks = n / 32;
    const std::byte* p = bytes.data();
    for (std::size_t i = 0; i < blocks; ++i, p += 32) {
        l0 = (l0 ^ load64(p)) * prime;
        l1 = (l1 ^ load64(p + 8)) * prime;
        l2 = (l2 ^ load64(p + 16)) * prime;
        l3 = (l3 ^ load64(p + 24)) * prime;
    }
    // Different rotations keep the lanes apart, so that swapping the contents of two lanes does
    // not simply cancel out.
    std::uint64_t h = l0 ^ std::rotl(l3, 48) ^ std::rotl(l1, 16) ^ std::rotl(l2, 32);
    // The tail after the last full block goes in byte by byte: of 40 bytes, the last 8.
    for (std::size_t i = blocks * 32; i < n; ++i)
        h = (h ^ static_cast<std::uint64_t>(bytes[i])) * prime;
    return (static_cast<std::uint64_t>(n) ^ h) * prime;
}

std::uint64_t chunk_fingerprint(std::span<const std::byte> chunk,
                                const std::vector<ByteRange>& verify_ranges) {
    std::uint64_t h = 0x04FE5FC0E8CE0AF9ull;
    // Mixing in the start makes equal bytes at another place count as different; the length is
    // already part of block_hash.
    for (const ByteRange& r : verify_ranges)
        h = ((h ^ block_hash(chunk.subspan(r.start, r.length()))) * prime) ^ r.start;
    return h;
}

std::uint64_t range_layout_hash(const std::vector<ByteRange>& verify_ranges) {
    std::uint64_t h = verify_ranges.size() ^ 0xCBF29CE484222325ull;
    for (const ByteRange& r : verify_ranges)
        h = (((h ^ r.start) * prime) ^ r.end) * prime;
    return h;
}

std::vector<ByteRange> ranges_in_chunk(const std::vector<ByteRange>& ranges,
                                       std::uint64_t chunk_start, std::uint64_t length) {
    std::vector<ByteRange> out;
    const std::uint64_t chunk_end = chunk_start + length;
    // Finds the first range that ends after the chunk's start, which needs ranges sorted and not
    // overlapping. A range ending exactly at the start is passed over.
    auto it = std::ranges::upper_bound(ranges, chunk_start, {}, &ByteRange::end);
    for (; it != ranges.end() && it->start < chunk_end; ++it) {
        const std::uint64_t s = std::max(it->start, chunk_start);
        const std::uint64_t e = std::min(it->end, chunk_end);
        if (s < e) out.push_back({s - chunk_start, e - chunk_start});
    }
    return out;
}

}  // namespace kd
