// What a clone run does to be resumable and to resume: the keeper of its ledger, and the check
// that a continued target still holds what the interrupted run wrote.
#pragma once

#include <optional>
#include <string>

#include "cli/clone/clone_target.h"
#include "cli/clone/resume_keeper.h"
#include "cli/commands/clone_request.h"
#include "cli/commands/clone_review.h"
#include "core/region/region.h"

namespace kd {

// The resume ledger's keeper of the run (a disk or an image target); nothing when the folder
// beside the program cannot be named.
std::optional<ResumeKeeper> resume_keeper(const CloneRequest& request, const ReviewResult& r,
                                          const RunTarget& target);

// Reads a few of the chunks the interrupted run wrote back from the target (`image`: the
// continued image's writer; a disk target is opened for reading here), before anything is
// written now. The failure text completes "the target ...".
std::optional<std::string> resumed_target_differs(const ResumeLedger& ledger,
                                                  const ReviewResult& r,
                                                  const std::optional<CopyPlan>& plan,
                                                  ImageSource& source, ImageSink* image);

}  // namespace kd
