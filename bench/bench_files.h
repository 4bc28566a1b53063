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
// Whether two files hold the same bytes.
bool same_contents(const std::string& a, const std::string& b);

}  // namespace kd::bench
