// The other machines of the emulated machine's network, their shares, and the local drive
// letters, as the description file declares them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace kd::emulated {

struct ShareDescription {
    std::string name;            // may be empty: the system then lists an entry without a name
    std::uint32_t type = 0;      // STYPE_*: the kind in the low bits, 0x80000000 administrative
    std::string remark;
    std::string folder;          // native, absolute, without a trailing separator; disk shares
    std::optional<std::uint32_t> error;  // every use of a path in the share fails with this
};

struct NetworkHostDescription {
    std::string name;
    bool answers = true;  // false: every question to it waits for ever
    std::uint32_t enum_status = 0;  // what NetShareEnum answers when not 0
    std::vector<ShareDescription> shares;
};

struct DriveDescription {
    char letter = 'C';     // upper case
    std::uint32_t type = 3;  // DRIVE_*
    std::string folder;      // native folder of its root; empty: no medium (not ready)
    std::string label;
    std::string file_system = "NTFS";
    std::string remote;      // a mapped network drive's "\\host\share"
};

// "network_hosts": the list of other hosts. The error text says what is wrong.
Result<std::vector<NetworkHostDescription>> parse_network_hosts(const nlohmann::json& hosts,
                                                                const std::filesystem::path& base);
// "drives": the list of drive letters.
Result<std::vector<DriveDescription>> parse_drives(const nlohmann::json& drives,
                                                   const std::filesystem::path& base);
// A list of native folders (relative to `base`), absolute and without trailing separators.
Result<std::vector<std::string>> parse_folder_list(const nlohmann::json& folders, const char* key,
                                                   const std::filesystem::path& base);

// A native folder as the machine keeps it: absolute, normal, without a trailing separator.
std::string machine_folder(const std::filesystem::path& base, const std::string& folder);

}  // namespace kd::emulated
