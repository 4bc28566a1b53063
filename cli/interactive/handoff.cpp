#include "cli/interactive/handoff.h"

#include <fmt/format.h>

#include "cli/startup/exit_status.h"
#include "cli/console/screen.h"
#include "platform/sys.h"

namespace kd {
namespace {

constexpr int highest_disk_number = 127;

// Whether any physical disk can be opened for metadata.
bool any_physical_disk() {
    sys::Host& h = sys::host();
    for (int n = 0; n <= highest_disk_number; ++n) {
        auto disk = h.create_file(fmt::format("\\\\.\\PhysicalDrive{}", n), 0,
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
    // The wizard's screens are not part of this build yet: nothing was chosen.
    return end_without_choice();
}

}  // namespace kd
