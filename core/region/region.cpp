/*
 * Answers which bytes of a region are copied and compared, and adds these up over a plan. A region
 * without a map counts whole in both sums.
 */
#include "core/region/region.h"

namespace kd {

std::vector<ByteRange> Region::copy_ranges() const {
    if (map) return map->copy_ranges;
    return {ByteRange{0, length}};
}

std::vector<ByteRange> Region::verify_ranges() const {
    if (map) return map->verify_ranges;
    return {ByteRange{0, length}};
}

std::uint64_t total_length(const std::vector<ByteRange>& ranges) {
    std::uint64_t total = 0;
    for (const ByteRange& r : ranges)
        total += r.length();
    return total;
}

PlanTotals plan_totals(const CopyPlan& plan) {
    PlanTotals t;
    for (const Region& r : plan.regions) {
        // A region of 100 whose map copies 60 and verifies 50 adds 60 and 50 here, but its full
        // 100 to the snapshot total.
        t.copy += r.map ? total_length(r.map->copy_ranges) : r.length;
        t.verify += r.map ? total_length(r.map->verify_ranges) : r.length;
        if (r.snapshot) t.snapshot += r.length;
    }
    // The sizes are unsigned, so a larger subtrahend would wrap; it gives 0 instead.
    t.live = plan.source_size >= t.snapshot ? plan.source_size - t.snapshot : 0;
    t.skipped = plan.source_size >= t.copy ? plan.source_size - t.copy : 0;
    return t;
}

Region live_region(std::uint64_t offset, std::uint64_t length, std::string description) {
    Region r;
    r.description = std::move(description);
    r.offset = offset;
    r.length = length;
    return r;
}

}  // namespace kd
