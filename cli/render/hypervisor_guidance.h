// What to set in the hypervisor before a cloned image boots there: a few items tailored to the
// image's format and to the source disk, and for Proxmox the commands that build a machine
// around the image. Text only; reading the source is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/image_format.h"
#include "core/parttable/partition_table.h"
#include "core/volume/volume_info.h"
#include "core/wmi/bitlocker.h"

namespace kd {

// What the source disk needs from the machine that boots its clone.
struct BootFacts {
    bool uefi = false;       // GPT with an EFI System partition
    bool bitlocker = false;  // a volume on the disk is encrypted, or being encrypted or decrypted
    bool four_kn = false;    // 4096-byte logical sectors
    friend bool operator==(const BootFacts&, const BootFacts&) = default;
};

BootFacts boot_facts(std::uint32_t source_disk, const PartitionTable& table,
                     std::uint32_t logical_sector_bytes, const std::vector<VolumeInfo>& volumes,
                     const BitLockerTable& bitlocker);

struct GuidanceItem {
    std::string title;
    std::string body;
    bool must = false;  // "MUST", else "note"
};

// The items for an image of `format` (`compressed`: written compressed), every MUST item before
// every note, each group in the order the items were made (so the firmware item comes first).
std::vector<GuidanceItem> guidance_items(const BootFacts& facts, ImageFormat format,
                                         bool compressed = false);

// The commands that create a Proxmox machine around `image_name` (the image's file name).
// The first holds two line breaks of its own, each after a backslash.
std::vector<std::string> proxmox_commands(const BootFacts& facts, std::string_view image_name);

// The final component of a target path (after the last \ or /), as valid UTF-8.
std::string image_file_name(std::string_view target_path);

// Every line to print after "{} is written and closed.", each one text for `say` (a Proxmox
// command keeps its own line breaks).
std::vector<std::string> guidance_lines(const BootFacts& facts, ImageFormat format,
                                        std::string_view target_path, bool compressed = false);

}  // namespace kd
