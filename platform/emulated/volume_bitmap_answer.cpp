/*
 * Answers a query for a volume's cluster allocation bitmap in two layers. One overload gets the
 * bitmap from the volume's bytes and passes it to the other, which checks the request, writes the
 * 16-byte header and adds as many bitmap bytes as the output has room for.
 */
#include "platform/emulated/volume_bitmap_answer.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace kd::emulated {
namespace {

constexpr std::size_t header_bytes = 16;  // StartingLcn, BitmapSize

}  // namespace

Result<sys::IoControlReply> volume_bitmap_answer(const fs::ClusterBitmap& bitmap,
                                                 std::span<const std::byte> input,
                                                 std::uint32_t output_capacity) {
    if (input.size() < 8) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    const auto requested = bytes::load_le<std::int64_t>(input.data());
    if (requested < 0 || static_cast<std::uint64_t>(requested) >= bitmap.clusters)
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    if (output_capacity < header_bytes) return fail(win32_error(win32::ERROR_INSUFFICIENT_BUFFER));
    const std::uint64_t start = static_cast<std::uint64_t>(requested) / 8 * 8;
    // With 20 clusters and a request for cluster 13, start is 8, size is 12 and needed is 2 bytes;
    // a capacity of 17 leaves room for 1, so more_data is set.
    const std::uint64_t size = bitmap.clusters - start;
    const std::uint64_t needed = (size + 7) / 8;
    // Cannot wrap: a capacity below the header size has already been refused.
    const std::uint64_t room = output_capacity - header_bytes;
    const std::uint64_t given = std::min(needed, room);
    sys::IoControlReply reply;
    reply.output.resize(header_bytes + static_cast<std::size_t>(given));
    bytes::store_le<std::uint64_t>(reply.output.data(), start);
    bytes::store_le<std::uint64_t>(reply.output.data() + 8, size);
    if (auto ok = bitmap.read(start / 8, std::span(reply.output).subspan(header_bytes)); !ok)
        return fail(ok.error());
    reply.more_data = given < needed;
    return reply;
}

Result<sys::IoControlReply> volume_bitmap_answer(const fs::ReadVolume& read,
                                                 std::span<const std::byte> input,
                                                 std::uint32_t output_capacity) {
    auto bitmap = fs::cluster_bitmap(read);
    if (!bitmap) {
        // The mask keeps the low 16 bits, where an HRESULT built from a Win32 error carries its
        // code.
        if ((bitmap.error().code & 0xFFFF) == win32::ERROR_UNRECOGNIZED_VOLUME)
            return fail(win32_error(win32::ERROR_INVALID_FUNCTION));
        return fail(bitmap.error());
    }
    return volume_bitmap_answer(*bitmap, input, output_capacity);
}

}  // namespace kd::emulated
