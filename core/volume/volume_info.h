// The volumes of the machine: where each is mounted, what it holds and which disk extents it
// lies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd {

struct VolumeExtent {
    std::uint32_t disk_number = 0;
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;  // bytes
    friend bool operator==(const VolumeExtent&, const VolumeExtent&) = default;
};

struct VolumeSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // free to the caller
    friend bool operator==(const VolumeSpace&, const VolumeSpace&) = default;
};

struct VolumeInfo {
    std::string volume_path;                // "\\?\Volume{GUID}\", as the enumeration gives it
    std::vector<std::string> mount_points;  // in the order the system gives them
    std::optional<std::string> label;       // absent when empty or unreadable
    std::optional<std::string> filesystem;  // absent when empty or unreadable
    std::optional<VolumeSpace> space;       // absent when the free-space query fails
    std::vector<VolumeExtent> extents;      // empty when they cannot be read
    friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

// Every volume in enumeration order, queried afresh. Never fails as a whole: a query that
// fails for one volume leaves only that field empty or absent.
std::vector<VolumeInfo> list_volumes();

}  // namespace kd
