// An open virtual disk image of either format: what the virtual disk service reports about it,
// and its sectors as a disk medium.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/disk_medium.h"
#include "platform/emulated/vdisk/image_bytes.h"

namespace kd::emulated {
class FaultPlan;
}

namespace kd::emulated::vdisk {

struct ParentLocation {
    bool resolved = false;
    // The parent's path when it was found; otherwise every place it was looked for, in order.
    std::vector<std::string> paths;
};

struct VirtualImageFacts {
    std::uint32_t device_id = 0;  // VIRTUAL_STORAGE_TYPE_DEVICE_VHD or _VHDX
    std::uint32_t subtype = 0;    // PROVIDER_SUBTYPE_*
    std::uint64_t virtual_size = 0;
    std::uint32_t block_size = 0;  // 0 for a fixed VHD
    std::uint32_t logical_sector = 512;
    std::uint32_t physical_sector = 512;
    GuidBytes identifier{};
    std::optional<ParentLocation> parent;  // differencing images only
};

class VirtualImage : public DiskMedium {
  public:
    virtual const VirtualImageFacts& facts() const = 0;
    // The length of the image file (of this image alone, not its parents).
    virtual Result<std::uint64_t> physical_size() const = 0;
    std::uint64_t size() const override { return facts().virtual_size; }
    // Whether the image can be attached as a disk (a differencing image needs its parent).
    virtual Result<void> attachable() const { return {}; }
    // The machine's faults apply to the image's own file from now on.
    virtual void watch_faults(FaultPlan& plan) = 0;
};

}  // namespace kd::emulated::vdisk
