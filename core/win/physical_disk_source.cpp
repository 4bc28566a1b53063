#include "core/win/physical_disk_source.h"

#include "core/win/disk_identity.h"

namespace kd {

Result<std::unique_ptr<PhysicalDiskSource>> open_physical_disk_source(std::uint32_t number,
                                                                      std::uint64_t size,
                                                                      std::uint32_t sector_size) {
    auto device =
        open_device(physical_drive_path(number), sys::GENERIC_READ, sys::FILE_FLAG_NO_BUFFERING);
    if (!device) return fail(device.error());
    return std::make_unique<PhysicalDiskSource>(
        SectorDevice(std::move(*device), size, sector_size));
}

}  // namespace kd
