#include "core/bitmap/attach_maps.h"

#include <fmt/format.h>

#include "core/bitmap/byte_ranges.h"
#include "core/bitmap/volume_bitmap.h"
#include "core/exclude/exclude_on_volume.h"
#include "core/win/device_handle.h"

namespace kd {

std::vector<std::string> attach_maps(CopyPlan& plan, const ExclusionSet& exclusions,
                                     std::uint64_t merge_gap, ExclusionReport& report) {
    std::vector<std::string> failures;
    bool privilege_asked = false;
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        Region& region = plan.regions[i];
        if (!region.snapshot) continue;
        const std::string& device_path = region.snapshot->device_path;
        auto device = open_device(device_path, sys::GENERIC_READ,
                                  sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH);
        if (!device) {
            failures.push_back(fmt::format("{}: {}", region.description, device.error().message()));
            continue;
        }
        auto used = read_used_ranges(*device, region.length);
        if (!used) {
            failures.push_back(fmt::format("{}: {}", region.description, used.error().message));
            continue;
        }
        if (!exclusions.empty()) {
            if (!privilege_asked) enable_backup_privilege(report);
            privilege_asked = true;
            exclude_on_volume(device_path, region, i, used->cluster_size, exclusions, report);
        }
        std::vector<ByteRange> excluded;
        if (auto found = report.excluded.find(i); found != report.excluded.end())
            excluded = normalise_ranges(found->second);
        std::vector<ByteRange> verify = subtract_ranges(used->ranges, excluded);
        region.zero_ranges = subtract_ranges(used->ranges, verify);
        region.map = RegionMap{verify, bridge_ranges(verify, merge_gap)};
    }
    return failures;
}

}  // namespace kd
