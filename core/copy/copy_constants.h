// The sizes the copy engine works in.
#pragma once

#include <cstdint>

namespace kd {

// Every transfer moves at most one chunk: large enough to amortise unbuffered I/O.
inline constexpr std::uint64_t chunk_bytes = 8ull << 20;
// Image targets stay sparse: an all-zero block of this size (a page, and a 4Kn sector) is not
// written, so a sparse file is allocated no more than the file system's own granularity asks.
inline constexpr std::uint64_t zero_skip_block = 4ull << 10;
// Bytes shown from the first difference on.
inline constexpr std::size_t hex_dump_bytes = 16;
// The layout check compares at most this much of each partition's start.
inline constexpr std::uint64_t boot_sector_check_bytes = 64ull << 10;
// The layout check's windows at the disk's start and end.
inline constexpr std::uint64_t structure_window_bytes = 1ull << 20;

}  // namespace kd
