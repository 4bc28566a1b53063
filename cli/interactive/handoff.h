// The interactive mode's start: started with no command, the program offers the wizard.
#pragma once

namespace kd {

// Runs the interactive mode and returns the exit status.
int run_interactive();

}  // namespace kd
