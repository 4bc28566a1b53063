/*
 * Builds the plan of a pass in two steps that must run in this order: regions first, from the
 * disk, volumes and converted snapshots, then the maps and exclusions attached to those regions. A
 * plan error ends the pass before the second step.
 */
#include "core/region/pass_plan.h"

#include "core/bitmap/attach_maps.h"

namespace kd {

std::vector<PlanSnapshot> plan_snapshots(const SnapshotSet& set) {
    std::vector<PlanSnapshot> taken;
    // A snapshot with no known readable end is passed on with 0.
    for (const Snapshot& s : set.snapshots())
        taken.push_back({s.volume, true, s.device_object, s.readable_end.value_or(0)});
    return taken;
}

std::expected<PassPlan, std::string> build_pass_plan(const DiskIdentity& disk,
                                                     const std::vector<VolumeInfo>& volumes,
                                                     const SnapshotSet& set,
                                                     const ExclusionSet& exclusions,
                                                     std::uint64_t merge_gap) {
    auto plan = build_plan(disk, volumes, plan_snapshots(set));
    if (!plan) return std::unexpected(plan.error().message);
    // The plan is moved in first because the next call works on `pass.plan`.
    PassPlan pass{std::move(*plan), {}, {}};
    pass.unmapped = attach_maps(pass.plan, exclusions, merge_gap, pass.exclusions);
    return pass;
}

}  // namespace kd
