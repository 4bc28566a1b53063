/*
 * Starts the trace and prints its path; a failure yields only a warning, so the run carries on
 * without a trace.
 */
#include "cli/startup/start_trace_notice.h"

#include <fmt/format.h>

#include "cli/console/screen.h"
#include "core/diag/trace.h"

namespace kd {

void start_trace_with_notice() {
    auto path = start_trace();
    if (path) {
        say(fmt::format("Debug trace: {}", *path));
    } else {
        say(fmt::format("warning: the debug trace could not be started: {}", path.error().message()));
    }
}

}  // namespace kd
