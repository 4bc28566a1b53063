// The wizard's seam: the operator's choice of what to clone, and how.
#pragma once

#include <optional>
#include <string>

#include "cli/commands/clone_request.h"
#include "cli/console/interactive_console.h"

namespace kd {

struct WizardChoice {
    CloneRequest request;
    bool start_trace = false;  // the Options screen asked for the debug trace
    // How the run's header names source and target ("disk:0  476.9 GiB  model" or the path).
    std::string source_shown;
    std::string target_shown;
};

// Runs the wizard's screens on the entered console; nothing when the operator quits, when a
// key cannot be read, or when there is no disk to offer.
std::optional<WizardChoice> run_wizard(InteractiveConsole& console);

}  // namespace kd
