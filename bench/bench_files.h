// Small file and machine helpers the bench's disk sections share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kd::bench {

// Says the message on standard error and gives false.
bool fail_with(const std::string& message);
std::string read_text(const std::filesystem::path& path);
// A file of `size` bytes, every byte written as zero (a real disk has no holes).
bool make_zeroed_file(const std::string& path, std::uint64_t size);
// "1.23 0.98 0.75": the load averages now.
std::string load_average();
// Writes back whatever is dirty and drops both disks' files from the page cache, so that each
// run reads them from storage, as a disk is read.
void settle(const std::string& source, const std::string& target);
// Whether two files hold the same bytes.
bool same_contents(const std::string& a, const std::string& b);

// A machine with a small system disk (the volume where the executable lies) and the two disks
// of a copy, 1 (the source) and 2 (the target, with serial `target_serial`);
// `source_volumes` adds the source's volumes to the list (each entry preceded by a comma).
bool write_bench_machine(const std::filesystem::path& machine, const std::string& source,
                         const std::string& target, const std::string& target_serial,
                         const std::string& source_volumes);

}  // namespace kd::bench
