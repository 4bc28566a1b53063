#include "core/copy/live_region_pass.h"

#include <algorithm>
#include <cstring>

#include "core/copy/copy_constants.h"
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
    AlignedBuffer from_source(chunk_bytes);
    AlignedBuffer from_target(chunk_bytes);
    const std::uint64_t total = live_region_bytes(plan);
    LiveRegionResult result;
    std::vector<bool> changed(plan.regions.size(), false);
    for (std::uint32_t pass = 1; pass <= live_region_max_passes; ++pass) {
        result.passes = pass;
        std::uint64_t rewritten = 0, done = 0;
        for (std::size_t i = 0; i < plan.regions.size(); ++i) {
            const Region& region = plan.regions[i];
            if (region.snapshot) continue;
            for (const ByteRange& range : region.copy_ranges()) {
                for (std::uint64_t at = range.start; at < range.end; at += chunk_bytes) {
                    const std::uint64_t n = std::min(chunk_bytes, range.end - at);
                    const std::uint64_t offset = region.offset + at;
                    auto s = from_source.bytes().first(static_cast<std::size_t>(n));
                    auto t = from_target.bytes().first(static_cast<std::size_t>(n));
                    if (auto r = source.read_at(offset, s); !r)
                        return std::unexpected(read_error(offset, r.error()));
                    if (auto r = sink.read_at(offset, t); !r)
                        return std::unexpected(read_error(offset, r.error()));
                    if (std::memcmp(s.data(), t.data(), s.size()) != 0) {
                        if (auto r = sink.write_at(offset, s); !r)
                            return std::unexpected(write_error(offset, r.error()));
                        rewritten += n;
                        changed[i] = true;
                    }
                    done += n;
                    control.report("live", done, total);
                }
            }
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
