// `list`: every physical disk's identity card with its partitions and volumes.
#pragma once

namespace kd {

// 0 when at least one disk was listed, 1 when none opened.
int list_command();

}  // namespace kd
