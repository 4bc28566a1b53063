// The second half of the clone command: the target created or prepared, the copy, the
// live-region pass, the image closed, the layout check, verification and the target's final
// state, ending with the run record's outcome.
#pragma once

#include <optional>

#include "cli/commands/clone_request.h"
#include "cli/clone/source_plan.h"
#include "cli/commands/clone_review.h"
#include "core/region/region.h"
#include "core/wmi/snapshots.h"

namespace kd {

// `source_plan`: the copy plan of a physical-disk source and the snapshots it reads from
// (nothing for an image source); Delta Sync replaces both with every pass. Returns the exit
// status of the outcome.
int run_reviewed_clone(const CloneRequest& request, ReviewResult& reviewed,
                       SourcePlan* source_plan = nullptr);

// The whole clone command: review, then the run.
int run_clone(const CloneRequest& request);

}  // namespace kd
