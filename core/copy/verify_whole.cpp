#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"
#include "core/copy/mismatch_probe.h"
#include "core/copy/read_ahead.h"
#include "core/copy/verify.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;
using Ranges = std::optional<std::vector<ByteRange>>;

constexpr std::uint64_t image_verify_piece = 1ull << 20;

// The known ranges inside [at, at + n), relative to `at`; all of it when unknown.
std::vector<ByteRange> within(const Ranges& ranges, std::uint64_t at, std::uint64_t n) {
    if (!ranges) return {ByteRange{0, n}};
    return ranges_in_chunk(*ranges, at, n);
}

// The ranges held by either side: what is read back and compared. Beyond them both sides are
// empty, and reading them would only return zeros.
std::vector<ByteRange> either(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
    std::vector<ByteRange> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::ranges::sort(all, {}, &ByteRange::start);
    std::vector<ByteRange> merged;
    for (const ByteRange& r : all) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

// Fills `wanted` (relative to `at`) of the buffer with the source's bytes: its allocated parts
// read, the rest the zeros the source holds there.
std::optional<CopyError> read_source(ImageSource& source, const Ranges& ranges, std::uint64_t at,
                                     std::span<std::byte> buffer,
                                     const std::vector<ByteRange>& wanted) {
    for (const ByteRange& w : wanted) {
        std::uint64_t cursor = w.start;
        for (const ByteRange& p : within(ranges, at + w.start, w.length())) {
            const std::uint64_t s = w.start + p.start, e = w.start + p.end;
            if (s > cursor) std::memset(buffer.data() + cursor, 0, s - cursor);
            if (auto r = source.read_at(at + s, buffer.subspan(s, e - s)); !r)
                return read_error(at, r.error(), ReadPhase::Verification);
            cursor = e;
        }
        if (cursor < w.end) std::memset(buffer.data() + cursor, 0, w.end - cursor);
    }
    return std::nullopt;
}

std::uint64_t total(const std::vector<ByteRange>& ranges) {
    std::uint64_t sum = 0;
    for (const ByteRange& r : ranges)
        sum += r.length();
    return sum;
}

}  // namespace

std::expected<VerifyResult, CopyError> verify_whole(ImageSource& source, ImageSink& sink,
                                                    std::uint64_t byte_count,
                                                    const CopyControl& control) {
    const auto start = Clock::now();
    if (auto e = check_sizes(byte_count, sink.size(), sink.sector_size()))
        return std::unexpected(*e);
    control.line(verify_announcement);
    Ranges source_ranges;
    if (auto known = source.allocated_ranges(); known && known->has_value())
        source_ranges = std::move(**known);
    const Ranges target_ranges = sink.allocated_ranges();
    const auto compared = [&](std::uint64_t at, std::uint64_t n) {
        return either(within(source_ranges, at, n), within(target_ranges, at, n));
    };
    // Only the chunks where either side holds something are visited: at a terabyte of mostly
    // empty disk the others would cost a thread hand-off each for nothing.
    std::vector<std::uint64_t> visited;
    for (std::uint64_t at = 0; at < byte_count; at += chunk_bytes) {
        if (!compared(at, std::min(chunk_bytes, byte_count - at)).empty()) visited.push_back(at);
    }
    // An image file is read back a piece at a time (it is read through the cache, and a
    // terabyte image's tables already take memory); a disk in whole chunks, at its speed.
    const std::uint64_t piece_bytes = sink.is_image() ? image_verify_piece : chunk_bytes;
    AlignedBuffer target_buffer(piece_bytes);
    ReadAhead ahead(visited.size(), [&](std::size_t i, std::size_t, std::span<std::byte> buffer) {
        const std::uint64_t at = visited[i];
        const std::uint64_t n = std::min(chunk_bytes, byte_count - at);
        return read_source(source, source_ranges, at, buffer.first(n), compared(at, n));
    });
    VerifyResult result;
    for (const std::uint64_t at : visited) {
        const std::uint64_t n = std::min(chunk_bytes, byte_count - at);
        auto source_chunk = ahead.next();
        if (!source_chunk) return std::unexpected(source_chunk.error());
        for (const ByteRange& whole : compared(at, n)) {
            for (std::uint64_t p = whole.start; p < whole.end; p += piece_bytes) {
                const ByteRange c{p, std::min(whole.end, p + piece_bytes)};
                const auto src = source_chunk->subspan(c.start, c.length());
                const auto tgt = target_buffer.bytes().first(c.length());
                if (auto r = sink.read_at(at + c.start, tgt); !r)
                    return std::unexpected(
                        read_error(at + c.start, r.error(), ReadPhase::Verification));
                result.read_bytes += c.length();
                if (std::memcmp(src.data(), tgt.data(), c.length()) == 0) continue;
                ahead.stop();
                MismatchReport report;
                report.region = "whole-disk copy";
                auto probed = probe_mismatch(
                    sink, at + c.start, src, tgt,
                    [&](std::span<std::byte> again) {
                        return read_source(source, source_ranges, at + c.start, again,
                                           {ByteRange{0, again.size()}});
                    },
                    report);
                if (!probed) return std::unexpected(probed.error());
                result.mismatch = std::move(report);
                result.elapsed = Clock::now() - start;
                return result;
            }
        }
        ahead.release();
        const std::uint64_t held = total(within(source_ranges, at, n));
        result.verified_bytes += held;
        result.empty_bytes += total(compared(at, n)) - held;
        control.report("verify", at + n, byte_count);
        if (control.cancelled() && at + n < byte_count)
            return std::unexpected(cancelled_error(at + n));
    }
    control.report("verify", byte_count, byte_count);
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kd
