// Compressed data as image formats store it: one deflate stream per cluster or grain, raw (qcow2)
// or with a zlib header (VMDK), which must inflate to exactly the bytes it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

enum class DeflateFraming { Raw, Zlib };

// Inflates `in` into all of `out`. The stream must end exactly when `out` is full; bytes after
// its end (a format's padding) are ignored. The failure says what was wrong with the stream, to
// follow "the compressed cluster at byte N ".
std::expected<void, std::string> inflate_exactly(std::span<const std::byte> in,
                                                 std::span<std::byte> out,
                                                 DeflateFraming framing);

// The read error for a compressed `unit` ("cluster", "grain") whose stream starts at byte
// `offset` of the image file: "the compressed {unit} at byte {offset} of the image file {what}".
Error damaged_stream_error(std::string_view unit, std::uint64_t offset, std::string_view what);

}  // namespace kd
