#include "core/volume/physical_target.h"

#include "core/win/disk_attributes.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

// Counts stop at 4,294,967,295, as each handle's do.
std::uint32_t capped_sum(std::uint32_t a, std::uint32_t b) {
    return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

}  // namespace

PhysicalTarget::PhysicalTarget(DeviceHandle writer, std::optional<DeviceHandle> beside,
                               AttributeGuard guard, std::uint64_t size, std::uint32_t sector_size)
    : disk_(std::move(writer), size, sector_size), guard_(std::move(guard)) {
    if (beside) beside_.emplace(std::move(*beside), size, sector_size);
}

Result<void> PhysicalTarget::write_beside(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (!beside_) return fail(win32_error(50));
    return beside_->write_at(offset, bytes);
}

std::uint32_t PhysicalTarget::reconnects() const {
    return capped_sum(disk_.handle().reconnects(), beside_ ? beside_->handle().reconnects() : 0);
}

std::uint32_t PhysicalTarget::short_writes() const {
    return capped_sum(disk_.handle().short_writes(),
                      beside_ ? beside_->handle().short_writes() : 0);
}

Result<void> PhysicalTarget::check_offline(std::uint64_t position) {
    if (online_at_) return {};
    auto attributes = read_disk_attributes(guard_.disk());
    if (attributes && !(*attributes & sys::DISK_ATTRIBUTE_OFFLINE)) online_at_ = position;
    return {};
}

}  // namespace kd
