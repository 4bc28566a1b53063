// The wizard's offer to continue an interrupted run of the chosen source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/interactive/wizard_state.h"

namespace kd {

// The newest interrupted run of `source` among the facts' unfinished runs.
std::optional<std::size_t> unfinished_run_of(const WizardEndpoint& source, const WizardFacts& facts);

// How much of the run's copy is done, in whole percent.
unsigned done_percent(const ResumeLedger& ledger);

// "Resume the interrupted copy (N % done)".
std::string resume_row_text(const ResumeLedger& ledger);

// The state takes the interrupted run's target and options, as the review shows them.
void take_up_run(WizardState& state, const WizardFacts& facts, std::size_t run);

}  // namespace kd
