// The emulated machine's description file (KORVADISK_HOST), as read at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/disk_description.h"
#include "platform/emulated/fault_description.h"
#include "platform/emulated/network_description.h"
#include "platform/emulated/volume_description.h"
#include "platform/result.h"

namespace kd::emulated {

enum class Elevation { Elevated, NotElevated, Unknown };

struct MachineDescription {
    std::filesystem::path file;  // the description file itself; empty for the bare machine
    std::filesystem::path base;  // paths inside the description are relative to this folder
    std::string computer_name = "KORVADISK-EMU";
    std::string user_name = "Administrator";
    Elevation elevation = Elevation::Elevated;
    // EnableLinkedConnections: an elevated process also sees the drives mapped in the
    // non-elevated session.
    bool linked_connections = false;
    // Where the machine says the executable lies (default: the real one).
    std::optional<std::filesystem::path> executable_path;
    // Internal fault to raise after dispatch starts: "main" or "thread".
    std::optional<std::string> inject_fault;
    // WMI namespaces this machine lacks (for example the BitLocker one).
    std::vector<std::string> missing_wmi_namespaces;
    // Privileges the process token does not hold ("SeBackupPrivilege"): enabling one fails
    // with ERROR_NOT_ALL_ASSIGNED.
    std::vector<std::string> missing_privileges;
    // The physical disks, in the order described.
    std::vector<DiskDescription> disks;
    // The volumes, in enumeration order.
    std::vector<VolumeDescription> volumes;
    // The SystemDrive environment variable; unset when absent.
    std::optional<std::string> system_drive;
    // Faults of transfers: I/O errors, short transfers, network outages.
    FaultDescription faults;
    // The share of each requested sleep the machine really sleeps (machine time moves on by
    // the whole request).
    double time_scale = 1.0;
    // A file the machine appends a line to whenever a shadow copy is made, deleted or lost, so
    // that a test can see that the program deleted every one it made.
    std::optional<std::filesystem::path> shadow_copy_log;
    // Other machines reachable over the network, with their shares.
    std::vector<NetworkHostDescription> network_hosts;
    // The drive letters (none: the machine shows no drive letters).
    std::vector<DriveDescription> drives;
    // Native symbolic links that are junctions (mount-point reparse points) on this machine.
    std::vector<std::string> junctions;
    // Native folders this user may not open: listing one, or using anything inside, is denied.
    std::vector<std::string> denied_folders;
    // Where changes the machine keeps across runs live (disk attributes, ...): a folder beside
    // the description file named after it ("host.json" -> "host.state"); empty for the bare
    // machine, whose changes last as long as the process.
    std::filesystem::path state_folder;
};

// The bare machine, used when KORVADISK_HOST is not set.
MachineDescription bare_machine();

// Reads and checks a description file. The error text names the file and what is wrong with it.
Result<MachineDescription> load_description(const std::filesystem::path& file);
// Same, from text already read (the folder is where relative paths start).
Result<MachineDescription> parse_description(const std::string& text,
                                             const std::filesystem::path& file);

}  // namespace kd::emulated
