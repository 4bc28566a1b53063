// What the exclusions found on the snapshotted volumes of one copy pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/exclude/exclusion_set.h"
#include "core/image/image_source.h"

namespace kd {

struct ExcludedItem {
    std::string label;  // "pagefile.sys on C:\", "System Volume Information\ (3 files) on C:\"
    std::uint64_t bytes = 0;
    ExclusionTier tier = ExclusionTier::System;
};

struct ExclusionReport {
    std::vector<ExcludedItem> items;
    std::vector<std::string> failures;  // printed as "could not be excluded: ..."
    // Per region (its index in the plan): the excluded byte ranges, relative to the region,
    // in the order found (not yet sorted or joined).
    std::map<std::size_t, std::vector<ByteRange>> excluded;
};

}  // namespace kd
