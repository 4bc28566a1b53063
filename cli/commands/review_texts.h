// The texts of the clone review: the encrypted-source notice, the refusal forms, the plan block,
// and the run-record description of an image source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/endpoint.h"
#include "core/image/image_detection.h"
#include "core/image/image_source.h"
#include "core/record/audit_record.h"
#include "core/vdisk/image_headers.h"
#include "core/volume/volume_info.h"
#include "core/win/safety_rules.h"
#include "core/wmi/bitlocker.h"

namespace kd {

// The volume's first mount path, or its volume name when it has none.
std::string volume_display(const VolumeInfo& volume);

// The volumes with an extent on disk `number`, in volume order.
std::vector<VolumeInfo> volumes_on_disk(const std::vector<VolumeInfo>& volumes,
                                        std::uint32_t number);

// The notice for a source disk with BitLocker-protected volumes (starting with an empty line);
// empty when none of its volumes reports protection.
std::vector<std::string> encrypted_source_notice(const std::vector<VolumeInfo>& source_volumes,
                                                 const BitLockerTable& bitlocker);

struct Refusal {
    std::vector<std::string> lines;  // as printed, starting with an empty line
    std::vector<std::string> texts;  // the objection texts shown (the run record's detail)
};

// The first refusal that applies: an image written onto its own source disk (`own_source_disk`
// set), objections no flag clears, then clearable objections the flags leave uncleared.
std::optional<Refusal> refusal(std::optional<std::uint32_t> own_source_disk,
                               const SafetyVerdict& verdict, const std::vector<std::string>& flags);

// The PLAN block (starting with an empty line). `target_volumes` only matters for a disk target.
std::vector<std::string> plan_lines(const std::string& source_display, const Endpoint& target,
                                    const std::vector<VolumeInfo>& target_volumes,
                                    const std::vector<std::string>& flags,
                                    const std::vector<Objection>& clearable);

// The run record's description of an image read by the program's own readers.
AuditRecord image_record(const DetectedImage& image, std::uint64_t size, std::uint32_t sector_size,
                         const AllocatedRanges& allocated);
// The same for a VHD or VHDX from the virtual disk service's headers (unreported ones left out).
AuditRecord virtual_disk_record(const std::string& path, const ImageHeaders& headers);

}  // namespace kd
