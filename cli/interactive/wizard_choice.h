// Turning the wizard's screens into the clone the operator chose: the same request the `clone`
// command builds from its arguments, and the judgement of a chosen target disk.
#pragma once

#include <optional>

#include "cli/interactive/wizard.h"
#include "cli/interactive/wizard_state.h"
#include "cli/startup/command_line.h"

namespace kd {

// The `clone` command line the wizard's choice stands for: "disk:N" or the image path, the
// format override a shared extension needs, the options; never a dry run, never --yes.
CloneCommand wizard_command(const WizardState& state, const WizardFacts& facts);

// The request built from that command line exactly as `clone` builds it, with the texts the
// run's header shows.
WizardChoice wizard_choice(const WizardState& state, const WizardFacts& facts);

// Why the target disk cannot be written: the light write probe first, then the safety rules
// for this source (nothing from the rules when the source's size cannot be read here).
std::optional<TargetObjection> judge_target_disk(const WizardEndpoint& source, std::size_t target,
                                                 const WizardFacts& facts);

}  // namespace kd
