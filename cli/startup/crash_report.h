// The crash report: how an internal fault ends the program.
#pragma once

#include <string>

namespace kd {

// Makes the crash report the fault handler (for our own faults, std::terminate and the
// platform's unhandled faults), keeping the handler it replaces to call from the report.
void install_crash_report();
// Routes the platform's own unhandled faults to the report; called once the host is in place.
void hook_platform_faults();

// Ends the process with status 101 after resetting the screen, writing Korvadisk-crash.txt
// beside the executable and telling the operator.
[[noreturn]] void report_crash(const std::string& description);

// Raises the fault a machine description asks for ("main" or "thread"), to exercise the report.
void raise_injected_fault(const std::string& where);

}  // namespace kd
