// The volumes of the emulated machine, as its description file declares them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/emulated/disk_description.h"
#include "platform/result.h"

namespace kd::emulated {

struct VolumeExtentDescription {
    std::uint32_t disk = 0;
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;  // bytes
};

// A partition of a disk, found by its number in the layout the disk itself holds.
struct PartitionReference {
    std::uint32_t disk = 0;
    std::uint32_t number = 0;
};

// What goes wrong when a shadow copy of the volume is made or used (faults of the machine).
struct ShadowCopyFaults {
    std::optional<std::uint32_t> return_value;  // Create answers this code and makes nothing
    std::optional<std::uint32_t> exec_error;    // ExecMethod of Create fails with this HRESULT
    bool no_device = false;                     // made, but its DeviceObject is null
    // Found by this many queries naming its ID, then gone (the system deleted it).
    std::optional<std::uint32_t> vanishes_after_queries;
    std::uint64_t unreadable_tail = 0;  // the device's last bytes that fail to read
    // `return_value` and `exec_error` answer from this Create of the volume on (1: the first).
    std::uint32_t from_copy = 1;
};

// A running system writing to the volume: before each shadow copy of the volume after the
// first, `bytes[i]` bytes from `offset` (volume-relative) change, every byte inverted (entry i
// for the (i + 2)-th shadow copy; the last entry repeats).
struct VolumeActivity {
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> bytes;
};

struct VolumeDescription {
    std::string guid;  // lower-case, without braces
    // Where the volume lies: a partition, or explicit extents on one or several disks.
    std::optional<PartitionReference> partition;
    std::vector<VolumeExtentDescription> extents;
    // Native folders, absolute and without a trailing separator ("/" for the root).
    std::vector<std::string> mount_points;
    std::string label;
    std::optional<std::string> file_system;  // absent: a RAW volume
    // Explicit total and free bytes; otherwise a mounted volume answers from its folder.
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> free_bytes;
    // BitLocker management: absent means the volume is not managed; inside, an absent status
    // is a null property.
    bool bitlocker = false;
    std::optional<std::uint32_t> conversion_status;
    std::optional<std::uint32_t> protection_status;
    // Present, but the device (and the file system on it) cannot be opened: this Win32 error.
    std::optional<std::uint32_t> open_error;
    // Faults: FSCTL_LOCK_VOLUME / FSCTL_DISMOUNT_VOLUME fail with these Win32 errors.
    std::optional<std::uint32_t> lock_error;
    std::optional<std::uint32_t> dismount_error;
    ShadowCopyFaults shadow_copy;
    std::optional<VolumeActivity> writes_between_snapshots;
};

// "\\?\Volume{guid}\", as the volume enumeration gives it.
std::string volume_guid_path(const VolumeDescription& volume);

// The bare machine's system volume: mounted at "/", on disk 0 (its own disk), NTFS.
VolumeDescription bare_system_volume();

// Reads the "volumes" array of a description. Relative mount points start at `base`; a
// partition must lie on a described disk. The error text says what is wrong (the caller names
// the file).
Result<std::vector<VolumeDescription>> parse_volumes(const nlohmann::json& volumes,
                                                     const std::filesystem::path& base,
                                                     const std::vector<DiskDescription>& disks);

}  // namespace kd::emulated
