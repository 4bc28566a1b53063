// What the review of `clone --resume` adds: the source and the target must be the ones the
// interrupted run recorded, and the review says how much of the copy is done.
#pragma once

#include <optional>
#include <string>

#include "cli/commands/clone_request.h"
#include "cli/commands/clone_review.h"

namespace kd {

// Why the run cannot be resumed on what the review found, completing "cannot resume: ".
std::optional<std::string> resume_refusal(const ResumeFrom& from, const ReviewResult& reviewed);

// Says "error: cannot resume {run}: {text}" and that nothing was written.
void say_resume_refused(const ResumeLedger& ledger, const std::string& text);

// "Resuming: {} of {} already written (frontier at byte {})".
std::string resuming_line(const ResumeLedger& ledger);

// The source and the target as a ledger records them.
LedgerEnd recorded_source(const ReviewResult& reviewed);
LedgerEnd recorded_target(const ReviewResult& reviewed);

}  // namespace kd
