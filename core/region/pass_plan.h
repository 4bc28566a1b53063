// The plan of one copy pass over a snapshotted disk: regions from the pass's snapshots, then
// the used-cluster maps and the exclusions of the regions read from them. The first copy and
// every Delta Sync pass build their plans this way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/exclude/exclusion_report.h"
#include "core/exclude/exclusion_set.h"
#include "core/region/build_plan.h"
#include "core/wmi/snapshots.h"

namespace kd {

// The snapshots of `set` as the plan builder takes them; what a device could not read at its
// end is left to be read live.
std::vector<PlanSnapshot> plan_snapshots(const SnapshotSet& set);

struct PassPlan {
    CopyPlan plan;
    ExclusionReport exclusions;
    std::vector<std::string> unmapped;  // "{region}: {reason}" for regions copied in full
};

// Builds the plan reading from `set` and attaches maps and exclusions; fails with the plan
// error's message.
std::expected<PassPlan, std::string> build_pass_plan(const DiskIdentity& disk,
                                                     const std::vector<VolumeInfo>& volumes,
                                                     const SnapshotSet& set,
                                                     const ExclusionSet& exclusions,
                                                     std::uint64_t merge_gap);

}  // namespace kd
