/*
 * Each call produces one complete raw deflate or zlib stream through libdeflate. The framing is
 * picked at construction and steers both the compression and its size bound, so that the two
 * agree.
 */
#include "core/image/deflate.h"

#include <libdeflate.h>

#include <cstdlib>

namespace kd {

Deflater::Deflater(DeflateFraming framing, int level)
    : compressor_(libdeflate_alloc_compressor(level)), framing_(framing) {
    if (compressor_ == nullptr) std::abort();  // out of memory for a few hundred KiB of state
}

Deflater::~Deflater() {
    libdeflate_free_compressor(compressor_);
}

std::optional<std::size_t> Deflater::compress(std::span<const std::byte> in,
                                              std::span<std::byte> out) {
    const std::size_t n =
        framing_ == DeflateFraming::Raw
            ? libdeflate_deflate_compress(compressor_, in.data(), in.size(), out.data(), out.size())
            : libdeflate_zlib_compress(compressor_, in.data(), in.size(), out.data(), out.size());
    // libdeflate returns 0 when the stream does not fit in `out`. No valid stream is zero bytes
    // long, so 0 can only mean that.
    if (n == 0) return std::nullopt;
    return n;
}

std::size_t Deflater::bound(std::size_t in_bytes) const {
    return framing_ == DeflateFraming::Raw ? libdeflate_deflate_compress_bound(compressor_, in_bytes)
                                           : libdeflate_zlib_compress_bound(compressor_, in_bytes);
}

}  // namespace kd
