// Finding the clusters of excluded files on one snapshotted NTFS volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/exclude/exclusion_report.h"
#include "core/exclude/exclusion_set.h"
#include "core/region/region.h"

namespace kd {

// Folders deeper than this below an excluded folder are not entered.
inline constexpr std::uint32_t exclusion_walk_depth = 24;
// The listing buffer offered for each batch of a folder's entries.
inline constexpr std::uint32_t folder_listing_buffer_bytes = 64 * 1024;

// Adds to `report` the excluded ranges of region `region_index` (read from the snapshot device
// `device_path`) and its items, for every tier of `set`. Nothing here fails the clone: what
// cannot be mapped stays copied and is listed among the report's failures.
void exclude_on_volume(const std::string& device_path, const Region& region,
                       std::size_t region_index, std::uint64_t cluster_size,
                       const ExclusionSet& set, ExclusionReport& report);

// The volume's name in item labels: the region description up to its first " (".
std::string volume_label_of(const Region& region);

// Enables the backup privilege for the walks; a failure is added to the report's failures.
void enable_backup_privilege(ExclusionReport& report);

}  // namespace kd
