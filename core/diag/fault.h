// Internal faults: a broken assumption of ours ends the process through the installed handler
// (the crash report), never through an exception.
#pragma once

#include <string>
#include <string_view>

namespace kd {

using FaultHandler = void (*)(const std::string& description);

// Installs a handler and returns the one it replaces.
FaultHandler set_fault_handler(FaultHandler handler);
// The handler in place before any was installed: prints the fault on standard error.
void standard_fault_message(const std::string& description);

// Ends the program through the fault handler. The description is "<location>: <message>".
[[noreturn]] void internal_fault(std::string_view location, std::string_view message);

}  // namespace kd

#define KD_FAULT_STRINGIZE2(x) #x
#define KD_FAULT_STRINGIZE(x) KD_FAULT_STRINGIZE2(x)
#define KD_HERE __FILE__ ":" KD_FAULT_STRINGIZE(__LINE__)

// An assertion that stays on in release builds.
#define KD_ASSERT(cond)                                                         \
    do {                                                                        \
        if (!(cond)) ::kd::internal_fault(KD_HERE, "assertion failed: " #cond); \
    } while (0)
