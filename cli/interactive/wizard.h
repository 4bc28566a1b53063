// The wizard's seam: the operator's choice of what to clone, and how.
#pragma once

#include <optional>

#include "cli/commands/clone_request.h"
#include "cli/console/interactive_console.h"

namespace kd {

struct WizardChoice {
    CloneRequest request;
    bool start_trace = false;  // the Options screen asked for the debug trace
};

// Runs the wizard's screens on the entered console; nothing when the operator quits.
std::optional<WizardChoice> run_wizard(InteractiveConsole& console);

}  // namespace kd
