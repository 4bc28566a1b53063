#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"
#include "core/copy/mismatch_probe.h"
#include "core/copy/read_ahead.h"
#include "core/copy/verify.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;

// Reads [at, at + buffer size) of the source: its allocated parts from the source, the rest as
// the zeros the source holds there.
std::optional<CopyError> read_source(ImageSource& source,
                                     const std::optional<std::vector<ByteRange>>& ranges,
                                     std::uint64_t at, std::span<std::byte> buffer) {
    const auto parts = ranges ? ranges_in_chunk(*ranges, at, buffer.size())
                              : std::vector<ByteRange>{{0, buffer.size()}};
    std::uint64_t cursor = 0;
    for (const ByteRange& p : parts) {
        if (p.start > cursor) std::memset(buffer.data() + cursor, 0, p.start - cursor);
        if (auto r = source.read_at(at + p.start, buffer.subspan(p.start, p.length())); !r)
            return read_error(at, r.error());
        cursor = p.end;
    }
    if (cursor < buffer.size()) std::memset(buffer.data() + cursor, 0, buffer.size() - cursor);
    return std::nullopt;
}

std::uint64_t allocated_within(const std::optional<std::vector<ByteRange>>& ranges,
                               std::uint64_t count) {
    if (!ranges) return count;
    std::uint64_t total = 0;
    for (const ByteRange& r : *ranges)
        if (r.start < count) total += std::min(r.end, count) - r.start;
    return total;
}

}  // namespace

std::expected<VerifyResult, CopyError> verify_whole(ImageSource& source, ImageSink& sink,
                                                    std::uint64_t byte_count,
                                                    const CopyControl& control) {
    const auto start = Clock::now();
    if (auto e = check_sizes(byte_count, sink.size(), sink.sector_size()))
        return std::unexpected(*e);
    control.line(verify_announcement);
    std::optional<std::vector<ByteRange>> ranges;
    if (auto known = source.allocated_ranges(); known && known->has_value())
        ranges = std::move(**known);
    const std::size_t count = (byte_count + chunk_bytes - 1) / chunk_bytes;
    AlignedBuffer target_buffer(chunk_bytes);
    ReadAhead ahead(count, [&](std::size_t i, std::span<std::byte> buffer) {
        const std::uint64_t at = i * chunk_bytes;
        return read_source(source, ranges, at,
                           buffer.first(std::min(chunk_bytes, byte_count - at)));
    });
    VerifyResult result;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = i * chunk_bytes;
        const std::uint64_t n = std::min(chunk_bytes, byte_count - at);
        auto source_chunk = ahead.next();
        if (!source_chunk) return std::unexpected(source_chunk.error());
        const auto src = source_chunk->first(n);
        const auto tgt = target_buffer.bytes().first(n);
        if (auto r = sink.read_at(at, tgt); !r) return std::unexpected(read_error(at, r.error()));
        if (std::memcmp(src.data(), tgt.data(), n) != 0) {
            ahead.stop();
            MismatchReport report;
            report.region = "whole-disk copy";
            auto probed = probe_mismatch(
                sink, at, src, tgt,
                [&](std::span<std::byte> again) { return read_source(source, ranges, at, again); },
                report);
            if (!probed) return std::unexpected(probed.error());
            result.mismatch = std::move(report);
            result.elapsed = Clock::now() - start;
            return result;
        }
        result.read_bytes += n;
        control.report("verify", at + n, byte_count);
        if (control.cancelled() && at + n < byte_count)
            return std::unexpected(cancelled_error(at + n));
    }
    // What the source allocated was compared; the rest was read back and found empty on both.
    result.verified_bytes = allocated_within(ranges, byte_count);
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kd
