// What a successful preparation of a target disk hands to the copy. Dropping it releases
// everything: the writer goes (its guard restores the disk's attributes), then the volume
// handles close, which releases their locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/volume/physical_target.h"
#include "core/volume/volume_info.h"
#include "core/win/device_handle.h"
#include "core/win/disk_identity.h"

namespace kd {

// A volume of the target, opened, locked and dismounted; the lock lasts while the handle is
// open.
struct VolumeLock {
    std::string label;  // first mount point, else the volume GUID path
    DeviceHandle handle;
};

struct TargetLease {
    std::uint32_t number = 0;
    std::vector<VolumeLock> volume_locks;
    // The target and the volume list as the re-check after locking found them.
    DiskIdentity identity;
    std::vector<VolumeInfo> volumes;
    // The disk opened for the copy, the ImageSink of the run; owns the attribute guard.
    // Declared last so that it goes first.
    std::unique_ptr<PhysicalTarget> writer;

    bool took_offline() const { return writer->guard().took_offline(); }
    bool was_read_only() const { return writer->guard().was_read_only(); }
};

}  // namespace kd
