/*
 * Turns a physical source disk into a copy plan. `build` chooses the volumes to snapshot, creates
 * the snapshots, plans the pass over them, prints the plan and puts its totals and entries into
 * the audit record. The plan is stored only in the last step, so a failure on the way leaves
 * `plan()` as it was. The snapshots are stored earlier, since the pass is planned from them, and
 * both stay in the object until `replace` swaps in those of a later pass.
 */
#include "cli/clone/source_plan.h"

#include <fmt/format.h>

#include "cli/commands/endpoint.h"
#include "cli/console/screen.h"
#include "core/exclude/print_exclusions.h"
#include "core/region/pass_plan.h"
#include "core/region/print_plan.h"

namespace kd {

std::vector<std::string> snapshot_volume_names(std::uint32_t disk_number,
                                               const std::vector<VolumeInfo>& volumes) {
    std::vector<std::string> names;
    // A candidate without a volume path is left out, since the names returned here are what
    // `build` asks snapshots for.
    for (const VolumeInfo* v : snapshot_candidates(disk_number, volumes))
        if (!v->volume_path.empty()) names.push_back(v->volume_path);
    return names;
}

std::expected<void, std::string> SourcePlan::build(const CloneRequest& request,
                                                   const DiskIdentity& source,
                                                   const std::vector<VolumeInfo>& volumes,
                                                   std::uint64_t merge_gap, AuditRecord& record) {
    disk_number_ = source.number;
    merge_gap_ = merge_gap;
    const std::vector<std::string> candidates = snapshot_volume_names(source.number, volumes);
    say("");
    std::optional<CopyPlan> plan;
    // With no volume to snapshot, `build_plan` alone makes the plan: no snapshot set is stored,
    // and the request's exclusions play no part.
    if (candidates.empty()) {
        say(no_snapshot_volumes_line(source.number));
        auto whole = build_plan(source, volumes);
        if (!whole) return std::unexpected(whole.error().message);
        plan = std::move(*whole);
    } else {
        say(fmt::format("Creating VSS snapshots for {} volume(s) on disk:{}...", candidates.size(),
                        source.number));
        auto set = create_snapshots(candidates);
        if (!set) return std::unexpected(set.error().message());
        // Moved into the member before planning, so the set outlives this call along with the plan
        // made from it. A set can hold failures beside its snapshots; these are printed and the
        // build goes on.
        snapshots_.emplace(std::move(*set));
        for (const SnapshotError& e : snapshots_->failures())
            say(fmt::format("  snapshot failed: {}", e.message()));
        for (const Snapshot& s : snapshots_->snapshots())
            say(fmt::format("  snapshot: {}", s.volume));
        record_put(record, "snapshot_ids", snapshot_ids(*snapshots_));
        auto pass = build_pass_plan(source, volumes, *snapshots_, request.exclusions, merge_gap);
        if (!pass) return std::unexpected(pass.error());
        // A volume listed here does not fail the build: it is copied in full, and the record names
        // it under "bitmap_unavailable".
        for (const std::string& failure : pass->unmapped)
            say(fmt::format("  no cluster map, copying in full: {}", failure));
        record_put(record, "bitmap_unavailable", text_list(pass->unmapped));
        print_exclusions(request.exclusions, pass->exclusions, pass->plan,
                         [](std::string_view line) { say(line); }, record);
        plan = std::move(pass->plan);
    }
    const PrintedPlan printed = print_plan(
        *plan, [](std::string_view line) { say(line); }, !parse_endpoint(request.target).is_disk());
    record_put(record, "copy_bytes", printed.totals.copy);
    record_put(record, "verify_bytes", printed.totals.verify);
    record_put(record, "skipped_bytes", printed.totals.skipped);
    std::vector<AuditValue> entries;
    for (const PlanEntry& e : printed.entries) {
        AuditRecord entry;
        record_put(entry, "offset", e.offset);
        record_put(entry, "length", e.length);
        record_put(entry, "source", e.source);
        record_put(entry, "snapshot", e.snapshot);
        entries.emplace_back(std::move(entry));
    }
    record_put(record, "plan", AuditValue(std::move(entries)));
    plan_ = std::move(plan);
    return {};
}

AuditValue snapshot_ids(const SnapshotSet& set) {
    AuditList ids;
    for (const Snapshot& s : set.snapshots())
        ids.emplace_back(fmt::format("{} {}", s.volume, s.shadow_id));
    return AuditValue(std::move(ids));
}

void SourcePlan::replace(CopyPlan plan, SnapshotSet snapshots) {
    plan_ = std::move(plan);
    snapshots_.reset();  // the previous pass's snapshots are deleted first
    snapshots_.emplace(std::move(snapshots));
}

}  // namespace kd
