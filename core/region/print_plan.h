// The plan as the operator sees it before anything is written, and its totals for the run
// record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/region/region.h"

namespace kd {

// One region as the run record lists it under "plan".
struct PlanEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string source;  // the description
    bool snapshot = false;
    friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

// What the caller records: "copy_bytes" (totals.copy), "verify_bytes" (totals.verify),
// "skipped_bytes" (totals.skipped) and "plan" (entries).
struct PrintedPlan {
    PlanTotals totals;
    std::vector<PlanEntry> entries;
};

using SayLine = std::function<void(std::string_view line)>;

// Says the plan one line at a time, starting with an empty line and "Copy plan". Into a new
// image, bridged free space is read but not stored (the image reads zeros there).
PrintedPlan print_plan(const CopyPlan& plan, const SayLine& say, bool into_image = false);

}  // namespace kd
