// The copy plan of a physical source disk, built during the review and kept for the run, with
// the snapshots it reads its NTFS volumes from.
#pragma once

#include <optional>

#include "cli/commands/clone_review.h"
#include "core/region/region.h"
#include "core/wmi/snapshots.h"

namespace kd {

class SourcePlan final : public DiskPlanBuilder {
  public:
    // Snapshots the source's NTFS volumes (printing what happens to each), builds the plan that
    // reads them from their snapshot devices, prints it and records its totals.
    std::expected<void, std::string> build(const CloneRequest& request, const DiskIdentity& source,
                                           const std::vector<VolumeInfo>& volumes,
                                           std::uint64_t merge_gap, AuditRecord& record) override;

    // The plan, once built.
    const std::optional<CopyPlan>& plan() const { return plan_; }
    std::uint32_t disk_number() const { return disk_number_; }
    std::uint64_t merge_gap() const { return merge_gap_; }
    // A later copy pass: its plan and the snapshots it reads, which replace (and delete) the
    // previous ones.
    void replace(CopyPlan plan, SnapshotSet snapshots);
    // The snapshots the plan reads from, alive until this object goes (which deletes them);
    // nothing when no volume was snapshotted.
    const SnapshotSet* snapshots() const { return snapshots_ ? &*snapshots_ : nullptr; }

  private:
    std::uint32_t disk_number_ = 0;
    std::uint64_t merge_gap_ = 0;
    std::optional<SnapshotSet> snapshots_;
    std::optional<CopyPlan> plan_;
};

// The GUID paths of the volumes of disk `disk_number` that are snapshotted (NTFS), in order.
std::vector<std::string> snapshot_volume_names(std::uint32_t disk_number,
                                               const std::vector<VolumeInfo>& volumes);

// The record's "snapshot_ids": "{volume} {shadow ID}" for each snapshot of the set.
AuditValue snapshot_ids(const SnapshotSet& set);

}  // namespace kd
