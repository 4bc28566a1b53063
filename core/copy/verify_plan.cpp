#include <chrono>
#include <cstring>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"
#include "core/copy/mismatch_probe.h"
#include "core/copy/plan_chunks.h"
#include "core/copy/read_ahead.h"
#include "core/copy/verify.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the chunks after `from` whose source bytes no longer give their copy-time fingerprint.
std::expected<void, CopyError> reexamine(RegionReaders& readers, const CopyPlan& plan,
                                         const std::vector<PlanChunk>& chunks,
                                         const ChunkFingerprints& fingerprints, std::size_t from,
                                         std::span<std::byte> buffer, MismatchReport& report) {
    for (std::size_t j = from + 1; j < chunks.size() && j < fingerprints.size(); ++j) {
        const PlanChunk& c = chunks[j];
        const Region& region = plan.regions[c.region];
        const auto bytes = buffer.first(c.length);
        if (auto e = readers.read(region, c.offset, bytes, region.offset + c.offset))
            return std::unexpected(*e);
        const auto in_chunk = ranges_in_chunk(region.verify_ranges(), c.offset, c.length);
        ++report.chunks_reexamined;
        if (chunk_fingerprint(bytes, in_chunk) != fingerprints[j]) ++report.chunks_changed;
    }
    return {};
}

}  // namespace

std::expected<VerifyResult, CopyError> verify_plan(DiskReader& source, const CopyPlan& plan,
                                                   ImageSink& sink,
                                                   const ChunkFingerprints& fingerprints,
                                                   const CopyControl& control,
                                                   const SnapshotOpener& open_snapshot) {
    const auto start = Clock::now();
    if (auto e = check_sizes(plan.source_size, sink.size(), sink.sector_size()))
        return std::unexpected(*e);
    control.line(verify_announcement);
    const std::uint64_t total = plan_totals(plan).copy;
    const std::vector<PlanChunk> chunks = plan_chunks(plan);
    RegionReaders readers(source, open_snapshot, ReadPhase::Verification);
    AlignedBuffer target_buffer(chunk_bytes);
    ReadAhead ahead(chunks.size(), [&](std::size_t i, std::size_t, std::span<std::byte> buffer) {
        const PlanChunk& c = chunks[i];
        const Region& region = plan.regions[c.region];
        return readers.read(region, c.offset, buffer.first(c.length), region.offset + c.offset);
    });
    VerifyResult result;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const PlanChunk& c = chunks[i];
        const Region& region = plan.regions[c.region];
        auto source_chunk = ahead.next();
        if (!source_chunk) return std::unexpected(source_chunk.error());
        const auto src = source_chunk->first(c.length);
        const std::uint64_t t = region.offset + c.offset;
        const auto tgt = target_buffer.bytes().first(c.length);
        if (auto r = sink.read_at(t, tgt); !r)
            return std::unexpected(read_error(t, r.error(), ReadPhase::Verification));
        result.read_bytes += c.length;
        const auto in_chunk = ranges_in_chunk(region.verify_ranges(), c.offset, c.length);
        for (const ByteRange& v : in_chunk) {
            const auto s = src.subspan(v.start, v.length());
            const auto g = tgt.subspan(v.start, v.length());
            if (std::memcmp(s.data(), g.data(), s.size()) == 0) {
                result.verified_bytes += v.length();
                continue;
            }
            ahead.stop();  // the diagnosis reads the source itself
            MismatchReport report;
            report.region = region.description;
            report.snapshot = region.snapshot.has_value();
            auto probed = probe_mismatch(
                sink, t + v.start, s, g,
                [&](std::span<std::byte> again) {
                    return readers.read(region, c.offset + v.start, again, t + v.start);
                },
                report);
            if (!probed) return std::unexpected(probed.error());
            report.record = i >= fingerprints.size() ? CopyTimeRecord::None
                            : chunk_fingerprint(src, in_chunk) == fingerprints[i]
                                ? CopyTimeRecord::Same
                                : CopyTimeRecord::Changed;
            if (auto r = reexamine(readers, plan, chunks, fingerprints, i, target_buffer.bytes(),
                                   report);
                !r)
                return std::unexpected(r.error());
            result.mismatch = std::move(report);
            result.elapsed = Clock::now() - start;
            return result;
        }
        ahead.release();
        done += c.length;
        control.report("verify", done, total);
        if (control.cancelled() && done < total) return std::unexpected(cancelled_error(done));
    }
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kd
