// The copy plan of a physical source disk, built during the review and kept for the run.
#pragma once

#include <optional>

#include "cli/commands/clone_review.h"
#include "core/region/region.h"

namespace kd {

class SourcePlan final : public DiskPlanBuilder {
  public:
    // Builds the plan (every region read live: volumes are not snapshotted yet), prints it and
    // records its totals.
    std::expected<void, std::string> build(const CloneRequest& request, const DiskIdentity& source,
                                           const std::vector<VolumeInfo>& volumes,
                                           std::uint64_t merge_gap, AuditRecord& record) override;

    // The plan, once built.
    const std::optional<CopyPlan>& plan() const { return plan_; }

  private:
    std::optional<CopyPlan> plan_;
};

}  // namespace kd
