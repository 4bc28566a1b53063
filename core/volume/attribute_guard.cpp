#include "core/volume/attribute_guard.h"

#include "core/diag/trace.h"
#include "core/win/disk_attributes.h"
#include "platform/disk_ioctl.h"

namespace kd {

AttributeGuard::AttributeGuard(DeviceHandle disk) : disk_(std::move(disk)) {}

AttributeGuard::AttributeGuard(AttributeGuard&& other) noexcept
    : disk_(std::move(other.disk_)),
      took_offline_(other.took_offline_),
      was_read_only_(other.was_read_only_),
      read_only_restored_(other.read_only_restored_),
      brought_online_(other.brought_online_),
      settled_(other.settled_),
      online_after_(other.online_after_) {
    other.disk_.reset();
}

AttributeGuard::~AttributeGuard() {
    if (!disk_) return;  // moved from
    // Nobody is left to report to: a failure goes to the debug trace.
    if (auto ok = restore_read_only(); !ok)
        trace("prepare: restoring the read-only attribute failed: " + ok.error().message());
    if (!settled_ || online_after_) {
        if (auto ok = bring_online(); !ok)
            trace("prepare: clearing the offline attribute failed: " + ok.error().message());
    }
}

void AttributeGuard::settle(bool online_after) {
    settled_ = true;
    online_after_ = online_after;
}

Result<void> AttributeGuard::restore_read_only() {
    if (!was_read_only_ || read_only_restored_) return {};
    read_only_restored_ = true;
    return change_disk_attributes(*disk_, sys::DISK_ATTRIBUTE_READ_ONLY, true);
}

Result<void> AttributeGuard::bring_online() {
    if (!took_offline_ || brought_online_) return {};
    brought_online_ = true;
    if (auto ok = change_disk_attributes(*disk_, sys::DISK_ATTRIBUTE_OFFLINE, false); !ok)
        return ok;
    return update_disk_properties(*disk_);
}

}  // namespace kd
