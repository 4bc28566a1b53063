// Deflate streams for fixtures of compressed images, made with zlib at its default level.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kd::test {

// A raw deflate stream (no header), as qcow2 stores a compressed cluster.
std::vector<std::byte> deflated_raw(std::span<const std::byte> bytes);
// A stream with a zlib header and checksum, as a stream-optimised VMDK stores a grain.
std::vector<std::byte> deflated_zlib(std::span<const std::byte> bytes);

}  // namespace kd::test
