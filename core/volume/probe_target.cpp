/*
 * Opens the disk's own device for reading and writing, then, unless the disk is offline, walks the
 * caller's volume list in order. For each volume with an extent on the disk it opens the volume
 * device and asks for its lock. The first step that fails ends the walk and becomes the answer: a
 * line with the system's message and a hint. The volumes are not queried again here, so the answer
 * is only as fresh as the list passed in.
 */
#include "core/volume/probe_target.h"

#include <fmt/format.h>

#include "core/volume/volume_label.h"
#include "core/win/device_handle.h"
#include "core/win/disk_attributes.h"
#include "core/win/disk_identity.h"
#include "platform/volume_ioctl.h"

namespace kd {
namespace {

constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;
constexpr std::string_view take_offline_hint =
    "take the disk offline in Disk Management (diskmgmt.msc): right-click the disk, Offline.";

}  // namespace

std::optional<WritabilityFailure> probe_target_writable(std::uint32_t number,
                                                        const std::vector<VolumeInfo>& volumes) {
    {
        // The inner scope closes the disk handle before any volume is opened, so the probe does
        // not hold the disk itself while it tries them.
        auto disk = open_device(physical_drive_path(number), read_write, 0);
        if (!disk)
            return WritabilityFailure{
                fmt::format("disk:{} cannot be opened for writing: {}", number,
                            disk.error().message()),
                "Run as administrator, and check nothing else has the disk open."};
    }
    // Asked after the open, so an offline disk that refuses write access is still reported.
    if (is_offline(number)) return std::nullopt;
    for (const VolumeInfo& volume : volumes) {
        if (!lies_on_disk(volume, number)) continue;
        const std::string label = volume_label(volume);
        auto handle = open_device(volume_device_path(volume), read_write, 0);
        if (!handle)
            return WritabilityFailure{
                fmt::format("{} cannot be opened for writing: {}", label, handle.error().message()),
                fmt::format("Close whatever is using it, or {}", take_offline_hint)};
        // Opening shares reading and writing, so it can succeed on a volume in use; the lock
        // request is what shows that.
        auto locked = sys::host().device_io_control(handle->get(), sys::FSCTL_LOCK_VOLUME, {}, 0);
        if (!locked)
            return WritabilityFailure{
                fmt::format("{} is in use and will not lock: {}", label, locked.error().message()),
                fmt::format("Close whatever holds it open (commonly Explorer, the search indexer, "
                            "or antivirus), or {}",
                            take_offline_hint)};
        // Closing the handle releases the lock.
    }
    return std::nullopt;
}

}  // namespace kd
