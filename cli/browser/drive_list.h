// The drive letters of this machine and what each is, for the browser's drive list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd {

struct DriveInfo {
    std::string root;                        // "C:\"
    std::uint32_t type = 0;                  // DRIVE_* as GetDriveTypeW answers
    std::string label;                       // may be empty
    std::optional<std::string> remote;       // a mapped network drive's UNC path
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> total_bytes;
};

// Every drive letter, A to Z. Asked on the calling thread without a deadline: only fixed and
// removable drives are asked for their label and space, only network drives for their path, so
// an unavailable network drive or an empty CD drive is never touched.
std::vector<DriveInfo> list_drives();

// "Local Disk", "Removable", "Network", "CD/DVD", "RAM Disk" or "Unknown".
std::string drive_kind_text(std::uint32_t drive_type);
// The kind, then the label, the UNC path and "{free} free of {total}" where known, two spaces
// apart.
std::string drive_description(const DriveInfo& drive);

}  // namespace kd
