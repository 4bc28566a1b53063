#include "cli/interactive/wizard.h"

namespace kd {

std::optional<WizardChoice> run_wizard(InteractiveConsole& /*console*/) {
    // The wizard's screens are not part of this build yet: nothing is ever chosen.
    return std::nullopt;
}

}  // namespace kd
