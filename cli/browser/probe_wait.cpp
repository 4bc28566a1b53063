/*
 * Keeps the one listener that hears what the console waits for, and cuts a probed path down to the
 * server or drive that the wait text names.
 */
#include "cli/browser/probe_wait.h"

#include <fmt/format.h>

#include "cli/browser/probe.h"

namespace kd {
namespace {

ProbeWaitListener& listener_slot() {
    static ProbeWaitListener listener;
    return listener;
}

}  // namespace

void set_probe_wait_listener(ProbeWaitListener listener) {
    listener_slot() = std::move(listener);
}

void announce_probe_wait(const std::string& place) {
    if (listener_slot() && !place.empty()) listener_slot()(place);
}

std::string waited_place(const std::string& path) {
    if (path.starts_with("\\\\")) {
        // Searches past the two leading backslashes; "\\nas" has no further one, so end is npos
        // and substr keeps the whole text.
        const auto end = path.find('\\', 2);
        return path.substr(0, end);
    }
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + "\\";
    return path;
}

std::string probe_wait_text(const std::string& place) {
    return fmt::format("waiting for {} (up to {} s)", place, probe_deadline_seconds);
}

}  // namespace kd
