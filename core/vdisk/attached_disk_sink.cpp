#include "core/vdisk/attached_disk_sink.h"

#include <algorithm>

#include "core/image/continued_file.h"
#include "core/win/disk_attributes.h"
#include "core/win/disk_identity.h"
#include "platform/disk_ioctl.h"

namespace kd {

Result<void> AttachedDiskSink::finish() {
    return sys::host().flush_file_buffers(disk_.handle().get());
}

Result<WriterState> AttachedDiskSink::checkpoint() {
    if (auto r = sys::host().flush_file_buffers(disk_.handle().get()); !r) return fail(r.error());
    return WriterState{};
}

Result<void> AttachedDiskSink::forget_beyond(std::uint64_t frontier, std::uint64_t fence) {
    return clear_written_blocks(*this, frontier, std::max(frontier, fence));
}

Result<std::unique_ptr<AttachedDiskSink>> open_attached_disk_sink(std::uint32_t number,
                                                                  std::uint64_t size,
                                                                  std::uint32_t sector_size) {
    // Offline before the first byte lands: once the partition table is written, Windows would
    // otherwise mount the half-written volume and refuse (or interleave with) the disk writes.
    // Offline for this boot only; the attachment ends at detach, still offline, so nothing is
    // mounted on the finished image either.
    auto control = open_device(physical_drive_path(number), sys::GENERIC_READ | sys::GENERIC_WRITE,
                               0);
    if (!control) return fail(control.error());
    AttributeGuard guard(std::move(*control));
    if (auto off = change_disk_attributes(guard.disk(), sys::DISK_ATTRIBUTE_OFFLINE, true); !off)
        return fail(off.error());
    guard.note_took_offline();
    guard.settle(false);
    auto device = open_device(physical_drive_path(number), sys::GENERIC_READ | sys::GENERIC_WRITE,
                              sys::FILE_FLAG_NO_BUFFERING);
    if (!device) return fail(device.error());
    return std::make_unique<AttachedDiskSink>(SectorDevice(std::move(*device), size, sector_size),
                                              std::move(guard));
}

}  // namespace kd
