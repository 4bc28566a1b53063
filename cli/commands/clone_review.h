// The first half of the clone command: the run record is opened, source and target are
// resolved and shown, the safety rules are applied, the plan is shown (and built for a disk
// source), and a disk target is confirmed. Every ending before the copy goes through
// finish_run; otherwise what was resolved passes to the clone run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/clone_request.h"
#include "cli/commands/endpoint.h"
#include "core/image/image_detection.h"
#include "core/image/image_source.h"
#include "core/record/audit_record.h"
#include "core/vdisk/attached_image.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/win/host_disks.h"
#include "core/win/safety_rules.h"
#include "core/wmi/bitlocker.h"

namespace kd {

// Builds the copy plan of a physical-disk source (snapshots, cluster maps, exclusions), printing
// its own messages. The object keeps what it built (the plan and its snapshots) for the clone
// run and releases it when it goes away, so a review that ends afterwards leaves nothing behind.
class DiskPlanBuilder {
  public:
    virtual ~DiskPlanBuilder() = default;
    // The error text when the plan cannot be built.
    virtual std::expected<void, std::string> build(const CloneRequest& request,
                                                   const DiskIdentity& source,
                                                   const std::vector<VolumeInfo>& volumes,
                                                   std::uint64_t merge_gap,
                                                   AuditRecord& record) = 0;
};

struct ReviewedSource {
    Endpoint endpoint;
    std::string display;
    // A physical disk source.
    std::optional<DiskIdentity> disk;
    // An image source: what detection found.
    std::optional<DetectedImage> image;
    // An image of the program's own formats, open with its reader.
    std::unique_ptr<ImageSource> reader;
    // A VHD or VHDX, attached read-only until this goes away; read as the disk it became.
    std::optional<AttachedImage> attached;
    // The source as the safety rules see it (again after the target is locked).
    CloneSource safety;
};

struct ReviewedTarget {
    Endpoint endpoint;
    std::string display;
    std::optional<DiskIdentity> disk;  // a physical disk target
    std::uint64_t merge_gap = 0;
};

// What the review resolved, handed to the clone run, which ends with finish_run.
struct ReviewResult {
    AuditRecord record;
    ReviewedSource source;
    ReviewedTarget target;
    std::vector<VolumeInfo> volumes;
    HostDisks hosts;
    BitLockerTable bitlocker;
    bool confirmed = false;  // a disk target was confirmed; a path target is never asked
};

// Either the exit status of a run the review ended, or the reviewed clone.
using ReviewOutcome = std::variant<int, ReviewResult>;

ReviewOutcome review_clone(const CloneRequest& request, DiskPlanBuilder& plan_builder);

}  // namespace kd
