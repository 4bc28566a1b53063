// The used clusters of an NTFS volume, from its boot sector and the volume bitmap the file
// system answers for it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/bitmap/bitmap_error.h"
#include "core/image/image_source.h"
#include "core/win/device_handle.h"

namespace kd {

// The cluster size an NTFS boot sector gives: bytes per sector times sectors per cluster, both
// non-zero powers of two (the encoding of clusters above 128 sectors is refused).
std::expected<std::uint32_t, BitmapError> ntfs_cluster_size(std::span<const std::byte> boot);

// Output buffer of one volume-bitmap call: 24 bytes of header and bitmap plus 1 MiB of bits.
inline constexpr std::uint32_t volume_bitmap_buffer_bytes = 1'048'600;

struct UsedClusters {
    std::uint32_t cluster_size = 0;
    std::vector<ByteRange> ranges;
};

// The byte ranges of a volume of `length` bytes that hold used clusters, relative to its
// start, read through `volume` (a snapshot device), and its cluster size. Everything past the bitmap's last cluster
// (the partial last cluster, the backup boot sector) counts as used; nothing reaches `length`.
// `buffer_bytes` is the output buffer offered to each call.
std::expected<UsedClusters, BitmapError> read_used_ranges(
    DeviceHandle& volume, std::uint64_t length,
    std::uint32_t buffer_bytes = volume_bitmap_buffer_bytes);

}  // namespace kd
