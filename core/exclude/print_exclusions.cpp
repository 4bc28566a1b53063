#include "core/exclude/print_exclusions.h"

#include <fmt/format.h>

#include "core/diag/size_text.h"

namespace kd {

std::uint64_t zeroed_total(const CopyPlan& plan) {
    std::uint64_t total = 0;
    for (const Region& r : plan.regions)
        total += total_length(r.zero_ranges);
    return total;
}

void print_exclusions(const ExclusionSet& set, const ExclusionReport& report,
                      const CopyPlan& plan, const std::function<void(std::string_view)>& say,
                      AuditRecord& record) {
    say(fmt::format("Exclusions: {}", set.text()));
    for (ExclusionTier tier : all_exclusion_tiers) {
        std::uint64_t bytes = 0;
        bool any = false;
        for (const ExcludedItem& item : report.items) {
            if (item.tier != tier) continue;
            any = true;
            bytes += item.bytes;
        }
        if (any) say(fmt::format("  {:<8} {:>10}", tier_name(tier), size_text(bytes)));
    }
    AuditList entries;
    for (const ExcludedItem& item : report.items) {
        say(fmt::format("    {:>10}  {}", size_text(item.bytes), item.label));
        AuditRecord entry;
        record_put(entry, "tier", std::string(tier_name(item.tier)));
        record_put(entry, "path", item.label);
        record_put(entry, "bytes", item.bytes);
        entries.emplace_back(std::move(entry));
    }
    for (const std::string& failure : report.failures)
        say(fmt::format("  could not be excluded: {}", failure));
    const std::uint64_t zeroed = zeroed_total(plan);
    if (zeroed > 0)
        say(fmt::format("  {} will be written as zeros rather than copied.", size_text(zeroed)));
    record_put(record, "exclude_tiers", set.text());
    record_put(record, "excluded_bytes", zeroed);
    record_put(record, "excluded", AuditValue(std::move(entries)));
}

}  // namespace kd
