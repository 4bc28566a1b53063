// The `browse` command: lists another machine's file shares, searches the chosen ones for disk
// images, reports them, and lets the operator pick one to inspect. Read-only; it relies on the
// credentials Windows already holds for the host.
#pragma once

#include <cstddef>

#include "cli/startup/command_line.h"

namespace kd {

// Prints the report and returns the exit status: 0 after a report (with or without a choice),
// 1 when the shares cannot be listed, no share matches --share, or the answer cannot be read.
int browse_command(const BrowseCommand& command);

// The same with the directory cap of the scan given (tests reach it without 20,000 folders).
int browse_command(const BrowseCommand& command, std::size_t directory_cap);

}  // namespace kd
