#pragma once

namespace kd {

// Starts the debug trace and says where it goes, or warns that it could not be started.
void start_trace_with_notice();

}  // namespace kd
