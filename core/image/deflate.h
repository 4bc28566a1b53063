// Compressing one cluster or grain into the deflate stream an image format stores.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/image/inflate.h"

struct libdeflate_compressor;

namespace kd {

// One compressor's state, reused for every unit it compresses (a thread keeps its own).
class Deflater {
  public:
    // Level 6, the level qemu-img and the hypervisors' own exports use: the images come out
    // as small as theirs.
    explicit Deflater(DeflateFraming framing, int level = 6);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `in` into `out`; the stream's length, or nothing when it does not fit in
    // `out` (so a caller that passes less room than `in` keeps only units that shrink).
    std::optional<std::size_t> compress(std::span<const std::byte> in, std::span<std::byte> out);

    // The most a stream of `in_bytes` can take, incompressible input included.
    std::size_t bound(std::size_t in_bytes) const;

  private:
    libdeflate_compressor* compressor_;
    DeflateFraming framing_;
};

}  // namespace kd
