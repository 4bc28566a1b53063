// FSCTL_GET_VOLUME_BITMAP as Windows answers it on a volume handle (a live volume or a shadow
// copy device), from the allocation bitmap the volume's own file system keeps.
#pragma once

#include <cstdint>
#include <span>

#include "platform/emulated/fs/cluster_bitmap.h"
#include "platform/sys.h"

namespace kd::emulated {

// STARTING_LCN_INPUT_BUFFER in, VOLUME_BITMAP_BUFFER out. The starting cluster is rounded down
// to a multiple of 8; BitmapSize counts the clusters from there to the volume's end. What does
// not fit the output buffer is left for the next call (more_data, ERROR_MORE_DATA). An input
// shorter than 8 bytes, or a starting cluster that is negative or not below the cluster count,
// fails with ERROR_INVALID_PARAMETER; an output buffer too small for the 16-byte header with
// ERROR_INSUFFICIENT_BUFFER.
Result<sys::IoControlReply> volume_bitmap_answer(const fs::ClusterBitmap& bitmap,
                                                 std::span<const std::byte> input,
                                                 std::uint32_t output_capacity);

// The whole answer for a volume whose bytes `read` gives (NTFS or FAT, recognised by its boot
// sector). A volume that holds neither is mounted as RAW, which has no bitmap:
// ERROR_INVALID_FUNCTION.
Result<sys::IoControlReply> volume_bitmap_answer(const fs::ReadVolume& read,
                                                 std::span<const std::byte> input,
                                                 std::uint32_t output_capacity);

}  // namespace kd::emulated
