// The bench's resume section: a disk-to-disk clone killed half way and continued with
// `clone --resume`, beside a fresh full run of the same clone.
#pragma once

#include "bench/disk_to_disk.h"

namespace kd::bench {

// Uses the disk-to-disk section's source (with its partition table) and target; prints its
// table and never fails on a time. False when the section could not be set up.
bool run_resume_rows(const DiskToDisk& setup);

}  // namespace kd::bench
