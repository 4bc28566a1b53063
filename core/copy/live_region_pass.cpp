/*
 * Brings the target up to date with regions that could change while they were being copied. The
 * plan is cut into chunks once, and each pass reads all the live ones again, fingerprints them and
 * writes those the ledger does not hold. Each write is entered in the ledger, so the next pass
 * compares with the newest bytes written. A read or write error ends the work at once, leaving
 * earlier writes and ledger entries in place.
 */
#include "core/copy/live_region_pass.h"

#include <algorithm>
#include <map>

#include "core/copy/copy_constants.h"
#include "core/copy/plan_chunks.h"
#include "core/copy/read_ahead.h"

namespace kd {

// Adds up the same copy ranges that plan_chunks cuts, so the progress count of a full pass ends
// exactly at this total.
std::uint64_t live_region_bytes(const CopyPlan& plan) {
    std::uint64_t total = 0;
    for (const Region& region : plan.regions) {
        if (region.snapshot) continue;
        for (const ByteRange& r : region.copy_ranges())
            total += r.length();
    }
    return total;
}

std::expected<LiveRegionResult, CopyError> live_region_pass(DiskReader& source,
                                                            const CopyPlan& plan, ImageSink& sink,
                                                            ChunkLedger& ledger,
                                                            const CopyControl& control,
                                                            std::uint64_t written_below) {
    std::vector<PlanChunk> chunks;
    for (const PlanChunk& c : plan_chunks(plan)) {
        if (!plan.regions[c.region].snapshot) chunks.push_back(c);
    }
    // Each live region's data ranges, worked out once.
    std::map<std::size_t, std::vector<ByteRange>> verify;
    // The lookup with verify.at below relies on this giving an entry to every region that has a
    // chunk.
    for (const PlanChunk& c : chunks)
        if (!verify.contains(c.region)) verify[c.region] = plan.regions[c.region].verify_ranges();
    const std::uint64_t total = live_region_bytes(plan);
    LiveRegionResult result;
    // One flag per region, so a region with several changed chunks, or changes in several passes,
    // is named once and in plan order.
    std::vector<bool> changed(plan.regions.size(), false);
    const auto offset_of = [&](const PlanChunk& c) {
        return plan.regions[c.region].offset + c.offset;
    };
    // A pass that rewrites anything calls for another, up to the limit. With one changed chunk,
    // pass 1 rewrites it, pass 2 finds nothing, and the result says 2 passes.
    for (std::uint32_t pass = 1; pass <= live_region_max_passes; ++pass) {
        result.passes = pass;
        std::uint64_t rewritten = 0, done = 0;
        // The source is read a chunk ahead, on its own thread, while this one fingerprints the
        // chunk before it (and writes it, when it changed): the reads follow each other.
        ReadAhead ahead(
            chunks.size(), [&](std::size_t i, std::size_t, std::span<std::byte> buffer) {
                const PlanChunk& c = chunks[i];
                const std::uint64_t offset = offset_of(c);
                if (auto r = source.read_at(offset, buffer.first(c.length)); !r)
                    return std::optional(read_error(offset, r.error(), ReadPhase::AfterWrites));
                return std::optional<CopyError>();
            });
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const PlanChunk& c = chunks[i];
            const std::uint64_t offset = offset_of(c);
            auto from_source = ahead.next();
            if (!from_source) return std::unexpected(from_source.error());
            // A chunk can be shorter than the buffer: a 20 MiB region ends in a piece of 4 MiB.
            auto s = from_source->first(static_cast<std::size_t>(c.length));
            const ChunkRecord record =
                chunk_record(plan.regions[c.region], verify.at(c.region), c, s);
            // A chunk without a key cannot be looked up, so it is written as if it had changed.
            if (!(record.key && ledger.holds(*record.key, record.fingerprint))) {
                if (auto r = sink.write_at(offset, s); !r)
                    return std::unexpected(write_error(offset, r.error()));
                // Entered only after the write succeeded, and for the very bytes written, so the
                // ledger does not claim data the target never received.
                if (record.key) ledger.enter(*record.key, record.fingerprint);
                rewritten += c.length;
                // The chunk's start decides, and its whole length counts: with `written_below` at
                // 10 MiB, an 8 MiB chunk at 9 MiB adds all 8 MiB.
                if (offset < written_below) result.rewritten_below += c.length;
                changed[c.region] = true;
            }
            // `s` is a view of the read-ahead buffer, so the buffer is given back only after the
            // fingerprint and the write are done with it.
            ahead.release();
            done += c.length;
            control.report("live", done, total);
        }
        result.rewritten_bytes += rewritten;
        result.still_changing = rewritten != 0 && pass == live_region_max_passes;
        if (rewritten == 0) break;
    }
    for (std::size_t i = 0; i < plan.regions.size(); ++i)
        if (changed[i]) result.changed_regions.push_back(plan.regions[i].description);
    return result;
}

}  // namespace kd
