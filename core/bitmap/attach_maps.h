// Giving each region read from a snapshot its used-cluster map and the zeros of its excluded
// files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/exclude/exclusion_report.h"
#include "core/exclude/exclusion_set.h"
#include "core/region/region.h"

namespace kd {

// Fills `map` and `zero_ranges` of every region of `plan` that reads a snapshot, finding the
// excluded files of `exclusions` into `report`; gaps of at most `merge_gap` bytes between used
// ranges are copied too. Returns one "{description}: {reason}" per region left without a map
// (it is then copied and verified in full).
std::vector<std::string> attach_maps(CopyPlan& plan, const ExclusionSet& exclusions,
                                     std::uint64_t merge_gap, ExclusionReport& report);

}  // namespace kd
