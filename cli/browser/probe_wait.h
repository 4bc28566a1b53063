// Saying what the console waits for: a question that has not been answered after a moment tells
// whoever listens (the wizard shows "waiting for \\nas (up to 6 s)"), so a slow server does not
// look like a frozen program.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kd {

// How long a question may take before the wait is announced.
inline constexpr std::chrono::milliseconds probe_wait_announced_after{300};

using ProbeWaitListener = std::function<void(const std::string& place)>;

// Installs the listener (an empty one removes it); it is called on the console thread.
void set_probe_wait_listener(ProbeWaitListener listener);
// Tells the listener, if any, that the console waits for `place`.
void announce_probe_wait(const std::string& place);

// What a question about `path` waits for: "\\server" for a UNC path, the drive ("D:\") for a
// drive path, else the path itself.
std::string waited_place(const std::string& path);

// "waiting for {place} (up to 6 s)"
std::string probe_wait_text(const std::string& place);

}  // namespace kd
