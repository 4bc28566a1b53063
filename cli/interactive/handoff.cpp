#include "cli/interactive/handoff.h"

#include <fmt/format.h>

#include "cli/clone/clone_run.h"
#include "cli/console/interactive_console.h"
#include "cli/console/screen.h"
#include "cli/interactive/run_handoff.h"
#include "cli/interactive/wizard.h"
#include "cli/startup/exit_status.h"
#include "platform/sys.h"

namespace kd {
namespace {

constexpr int highest_disk_number = 127;

// Whether any physical disk can be opened for metadata.
bool any_physical_disk() {
    sys::Host& h = sys::host();
    for (int n = 0; n <= highest_disk_number; ++n) {
        auto disk =
            h.create_file(fmt::format("\\\\.\\PhysicalDrive{}", n), 0,
                          sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE, sys::OPEN_EXISTING, 0);
        if (disk) {
            h.close_handle(*disk);
            return true;
        }
    }
    return false;
}

int end_without_choice() {
    say("");
    say("No changes were made.");
    return exit_status::success;
}

}  // namespace

int run_interactive() {
    if (!any_physical_disk()) return end_without_choice();
    std::optional<WizardChoice> choice;
    {
        auto console = InteractiveConsole::enter();
        if (!console) return end_without_choice();
        choice = run_wizard(*console);
        // Released before the run, not after: the run's last question reads a whole line,
        // which the wizard's key-by-key input mode would never deliver.
        if (choice) console->release_for_run();
    }  // without a choice the guard puts the console back before the last words
    if (!choice) return end_without_choice();
    return hand_over_to_run(choice->request, choice->start_trace, run_clone, choice->source_shown,
                            choice->target_shown);
}

}  // namespace kd
