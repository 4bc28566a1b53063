// The exclusions of a copy pass as the operator sees them, and their run-record entries.
#pragma once

#include <functional>
#include <string_view>

#include "core/exclude/exclusion_report.h"
#include "core/exclude/exclusion_set.h"
#include "core/record/audit_record.h"
#include "core/region/region.h"

namespace kd {

// Says "Exclusions: ..." with the tiers' totals, the items, what could not be excluded and the
// bytes written as zeros, and puts "exclude_tiers", "excluded_bytes" and "excluded" in `record`.
void print_exclusions(const ExclusionSet& set, const ExclusionReport& report,
                      const CopyPlan& plan, const std::function<void(std::string_view)>& say,
                      AuditRecord& record);

// The bytes the plan writes as zeros instead of copying.
std::uint64_t zeroed_total(const CopyPlan& plan);

}  // namespace kd
