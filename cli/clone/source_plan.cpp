#include "cli/clone/source_plan.h"

#include "cli/console/screen.h"
#include "core/region/build_plan.h"
#include "core/region/print_plan.h"

namespace kd {

std::expected<void, std::string> SourcePlan::build(const CloneRequest&, const DiskIdentity& source,
                                                   const std::vector<VolumeInfo>& volumes,
                                                   std::uint64_t, AuditRecord& record) {
    if (snapshot_candidates(source.number, volumes).empty()) {
        say("");
        say(no_snapshot_volumes_line(source.number));
    }
    auto plan = build_plan(source, volumes);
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
