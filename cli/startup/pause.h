// Waiting once for Enter before the console window can close.
#pragma once

namespace kd {

// Prints "Press Enter to exit." and waits for a line when standard input and output are both
// consoles; only the first call does anything. Takes the framed run view down in any case.
void pause_before_exit();

}  // namespace kd
