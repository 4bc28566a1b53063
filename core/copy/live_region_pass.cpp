#include "core/copy/live_region_pass.h"

#include <algorithm>
#include <cstring>

#include "core/copy/copy_constants.h"
#include "core/copy/plan_chunks.h"
#include "core/copy/read_ahead.h"
#include "core/win/aligned_buffer.h"

namespace kd {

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
                                                            const CopyControl& control) {
    std::vector<PlanChunk> chunks;
    for (const PlanChunk& c : plan_chunks(plan)) {
        if (!plan.regions[c.region].snapshot) chunks.push_back(c);
    }
    AlignedBuffer from_target(chunk_bytes);
    const std::uint64_t total = live_region_bytes(plan);
    LiveRegionResult result;
    std::vector<bool> changed(plan.regions.size(), false);
    const auto offset_of = [&](const PlanChunk& c) {
        return plan.regions[c.region].offset + c.offset;
    };
    for (std::uint32_t pass = 1; pass <= live_region_max_passes; ++pass) {
        result.passes = pass;
        std::uint64_t rewritten = 0, done = 0;
        // The source is read a chunk ahead, on its own thread, while the target's chunk is
        // read and compared: they are different devices.
        ReadAhead ahead(chunks.size(), [&](std::size_t i, std::span<std::byte> buffer) {
            const std::uint64_t offset = offset_of(chunks[i]);
            auto r = source.read_at(offset, buffer.first(chunks[i].length));
            return r ? std::nullopt
                     : std::optional(read_error(offset, r.error(), ReadPhase::AfterWrites));
        });
        for (const PlanChunk& c : chunks) {
            const std::uint64_t offset = offset_of(c);
            auto from_source = ahead.next();
            if (!from_source) return std::unexpected(from_source.error());
            auto s = from_source->first(static_cast<std::size_t>(c.length));
            auto t = from_target.bytes().first(static_cast<std::size_t>(c.length));
            if (auto r = sink.read_at(offset, t); !r)
                return std::unexpected(read_error(offset, r.error(), ReadPhase::AfterWrites));
            if (std::memcmp(s.data(), t.data(), s.size()) != 0) {
                if (auto r = sink.write_at(offset, s); !r)
                    return std::unexpected(write_error(offset, r.error()));
                rewritten += c.length;
                changed[c.region] = true;
            }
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
