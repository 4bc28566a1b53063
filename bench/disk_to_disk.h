// The bench's unbuffered disk-to-disk section: `Korvadisk clone` from one physical disk of an
// emulated machine onto another, against `dd` with direct I/O on the same two image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::bench {

struct DiskToDisk {
    std::filesystem::path dir;  // the bench's folder: the machine and its disks go here
    std::string program;        // our executable
    std::string source;         // a raw file of `size` bytes holding the mixed source
    std::uint64_t size = 0;
    int rounds = 1;
};

// Gives the source a partition table, makes the target, times both sides and prints the
// table. It never fails on a time; false when the section could not be set up.
bool run_disk_to_disk(const DiskToDisk& setup);

}  // namespace kd::bench
