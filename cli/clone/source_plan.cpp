#include "cli/clone/source_plan.h"

#include <fmt/format.h>

#include "cli/console/screen.h"
#include "core/region/build_plan.h"
#include "core/region/print_plan.h"

namespace kd {

std::expected<void, std::string> SourcePlan::build(const CloneRequest&, const DiskIdentity& source,
                                                   const std::vector<VolumeInfo>& volumes,
                                                   std::uint64_t, AuditRecord& record) {
    std::vector<std::string> candidates;
    for (const VolumeInfo* v : snapshot_candidates(source.number, volumes))
        if (!v->volume_path.empty()) candidates.push_back(v->volume_path);
    say("");
    std::vector<PlanSnapshot> taken;
    if (candidates.empty()) {
        say(no_snapshot_volumes_line(source.number));
    } else {
        say(fmt::format("Creating VSS snapshots for {} volume(s) on disk:{}...", candidates.size(),
                        source.number));
        auto set = create_snapshots(candidates);
        if (!set) return std::unexpected(set.error().message());
        snapshots_.emplace(std::move(*set));
        for (const SnapshotError& e : snapshots_->failures())
            say(fmt::format("  snapshot failed: {}", e.message()));
        AuditList ids;
        for (const Snapshot& s : snapshots_->snapshots()) {
            say(fmt::format("  snapshot: {}", s.volume));
            ids.emplace_back(fmt::format("{} {}", s.volume, s.shadow_id));
            // What the device could not read at its end is read live.
            taken.push_back({s.volume, true, s.device_object, s.readable_end.value_or(0)});
        }
        record_put(record, "snapshot_ids", AuditValue(std::move(ids)));
    }
    auto plan = build_plan(source, volumes, taken);
    if (!plan) return std::unexpected(plan.error().message);
    const PrintedPlan printed = print_plan(*plan, [](std::string_view line) { say(line); });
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
    plan_ = std::move(*plan);
    return {};
}

}  // namespace kd
