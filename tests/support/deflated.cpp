/*
 * Compresses a buffer in one step with zlib, as a bare deflate stream or with the zlib wrapper,
 * and throws when zlib reports failure.
 */
#include "tests/support/deflated.h"

#include <zlib.h>

#include <stdexcept>

namespace kd::test {
namespace {

std::vector<std::byte> deflated(std::span<const std::byte> bytes, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH has room to end
    // the stream.
    std::vector<std::byte> out(deflateBound(&z, bytes.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Comes before the check so that zlib's state is freed on the throwing path too.
    deflateEnd(&z);
    if (code != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

}  // namespace

// Negative window bits mean a 32 KiB window with no header or checksum.
std::vector<std::byte> deflated_raw(std::span<const std::byte> bytes) {
    return deflated(bytes, -15);
}

std::vector<std::byte> deflated_zlib(std::span<const std::byte> bytes) {
    return deflated(bytes, 15);
}

}  // namespace kd::test
