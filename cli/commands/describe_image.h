// The `inspect` command: reports what an image file is without changing anything, and with
// --partitions also its partition table.
#pragma once

#include "cli/startup/command_line.h"

namespace kd {

// Prints the report and returns the exit status: 0 after a complete report, 1 after an error,
// 2 when --partitions is refused for an image that depends on a parent.
int inspect_command(const InspectCommand& command);

}  // namespace kd
