// The debug trace: a step-by-step log beside the executable, never holding disk contents.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// Creates "debug.<stamp>-<pid>.log" beside the executable and makes it the trace file (replacing
// an earlier one). Returns the file's full path.
Result<std::string> start_trace();

// Appends one stamped line to the trace if one is open. Never fails, never reports.
void trace(std::string_view text);

// Whether a trace file is open.
bool trace_active();

// Stops tracing for the rest of the run when the calling thread faulted while writing a line.
void poison_trace_if_held();

}  // namespace kd
