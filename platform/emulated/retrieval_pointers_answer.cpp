/*
 * Builds the reply from a stream's run list alone: it finds the run holding the requested cluster
 * and writes that run and as many later ones as fit. The request and buffer size are checked
 * before the stream, so a bad request gets its own error even for a resident stream.
 */
#include "platform/emulated/retrieval_pointers_answer.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace kd::emulated {
namespace {

constexpr std::size_t header_bytes = 16;  // ExtentCount (padded to 8), StartingVcn
constexpr std::size_t extent_bytes = 16;  // NextVcn, Lcn

}  // namespace

Result<sys::IoControlReply> retrieval_pointers_answer(const fs::NtfsStream& stream,
                                                      std::span<const std::byte> input,
                                                      std::uint32_t output_capacity) {
    if (input.size() < 8) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    const auto requested = bytes::load_le<std::int64_t>(input.data());
    if (requested < 0) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    if (output_capacity < header_bytes + extent_bytes)
        return fail(win32_error(win32::ERROR_INSUFFICIENT_BUFFER));
    const auto vcn = static_cast<std::uint64_t>(requested);
    // Takes the first run that ends past the requested VCN, which relies on runs in ascending
    // order. With runs covering 0-7 and 8-19, VCN 10 picks the second, and the reply starts at 8.
    const auto first = std::ranges::find_if(
        stream.runs, [vcn](const fs::DataRun& r) { return vcn < r.vcn + r.length; });
    if (stream.resident || first == stream.runs.end())
        return fail(win32_error(win32::ERROR_HANDLE_EOF));

    // Division drops a partial extent: 60 bytes hold (60 - 16) / 16 = 2. The size check above
    // guarantees at least one.
    const std::size_t room = (output_capacity - header_bytes) / extent_bytes;
    const std::size_t left = static_cast<std::size_t>(stream.runs.end() - first);
    const std::size_t count = std::min(room, left);
    sys::IoControlReply reply;
    reply.output.resize(header_bytes + count * extent_bytes);
    bytes::store_le<std::uint32_t>(reply.output.data(), static_cast<std::uint32_t>(count));
    bytes::store_le<std::uint64_t>(reply.output.data() + 8, first->vcn);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::DataRun& run = first[static_cast<std::ptrdiff_t>(i)];
        std::byte* out = reply.output.data() + header_bytes + i * extent_bytes;
        bytes::store_le<std::uint64_t>(out, run.vcn + run.length);
        bytes::store_le<std::int64_t>(out + 8, run.lcn ? static_cast<std::int64_t>(*run.lcn) : -1);
    }
    reply.more_data = count < left;
    return reply;
}

}  // namespace kd::emulated
