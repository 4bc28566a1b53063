#include "core/volume/physical_target.h"

#include "core/win/disk_attributes.h"
#include "platform/disk_ioctl.h"

namespace kd {

PhysicalTarget::PhysicalTarget(DeviceHandle writer, AttributeGuard guard, std::uint64_t size,
                               std::uint32_t sector_size)
    : disk_(std::move(writer), size, sector_size), guard_(std::move(guard)) {}

Result<void> PhysicalTarget::check_offline(std::uint64_t position) {
    if (online_at_) return {};
    auto attributes = read_disk_attributes(guard_.disk());
    if (attributes && !(*attributes & sys::DISK_ATTRIBUTE_OFFLINE)) online_at_ = position;
    return {};
}

}  // namespace kd
