// Building the copy plan of a physical source disk from its partition table and volumes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/region/region.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"

namespace kd {

struct PlanError {
    enum class Kind { NoSize, Overlap, Gap };
    Kind kind;
    std::string message;
};

PlanError no_size_error();
PlanError overlap_error(std::uint64_t byte);
PlanError gap_error(std::uint64_t byte, std::uint64_t length);

// One volume's entry in the snapshot set of a copy pass.
struct PlanSnapshot {
    std::string volume_name;  // the volume GUID path the snapshot was asked for
    bool created = false;
    std::string device_path;
    std::uint64_t length = 0;  // bytes the snapshot device holds
};

// The regions covering `disk` from byte 0 to its size: one per volume extent on the disk (from
// its snapshot when one was created and the volume has a single extent there), and the space
// between them read live.
std::expected<CopyPlan, PlanError> build_plan(const DiskIdentity& disk,
                                              const std::vector<VolumeInfo>& volumes,
                                              std::span<const PlanSnapshot> snapshots = {});

// The plan is refused unless its regions follow each other from byte 0 to the source size.
std::expected<void, PlanError> check_plan(const CopyPlan& plan);

// The volumes that are snapshotted: an extent on disk `disk_number` and the file system "NTFS".
std::vector<const VolumeInfo*> snapshot_candidates(std::uint32_t disk_number,
                                                   const std::vector<VolumeInfo>& volumes);

// "No NTFS volumes on disk:{}; the whole disk is read directly."
std::string no_snapshot_volumes_line(std::uint32_t disk_number);

}  // namespace kd
