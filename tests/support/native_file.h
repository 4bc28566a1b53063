// Byte-level access to native files, for tests that build or inspect image files directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kd::test {

// The whole content of a native file, or an empty vector when it cannot be read.
std::vector<std::byte> read_native_file(const std::filesystem::path& path);
// `length` bytes at `offset` of a native file (fewer at its end).
std::vector<std::byte> read_native_range(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t length);
// Writes `bytes` at `offset` of a native file, creating it when missing.
void write_native_file(const std::filesystem::path& path, std::uint64_t offset,
                       const std::vector<std::byte>& bytes);
std::vector<std::byte> bytes_of(std::string_view text);

}  // namespace kd::test
