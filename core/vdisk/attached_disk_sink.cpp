#include "core/vdisk/attached_disk_sink.h"

#include "core/win/disk_identity.h"

namespace kd {

Result<void> AttachedDiskSink::finish() {
    return sys::host().flush_file_buffers(disk_.handle().get());
}

Result<std::unique_ptr<AttachedDiskSink>> open_attached_disk_sink(std::uint32_t number,
                                                                  std::uint64_t size,
                                                                  std::uint32_t sector_size) {
    auto device = open_device(physical_drive_path(number), sys::GENERIC_READ | sys::GENERIC_WRITE,
                              sys::FILE_FLAG_NO_BUFFERING);
    if (!device) return fail(device.error());
    return std::make_unique<AttachedDiskSink>(SectorDevice(std::move(*device), size, sector_size));
}

}  // namespace kd
