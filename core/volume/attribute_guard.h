// Undoes what preparing a target disk changed in its attributes, on every way out: the
// read-only attribute is set again, and the offline attribute that preparation set is cleared
// again when preparation does not complete, or afterwards when the operator asked for the disk
// back online.
#pragma once

#include <cstdint>
#include <optional>

#include "core/win/device_handle.h"
#include "platform/result.h"

namespace kd {

class AttributeGuard {
  public:
    // `disk`: the disk opened with read and write access and no flags, used only for attribute
    // changes.
    explicit AttributeGuard(DeviceHandle disk);
    // Restores what has not been restored yet (see settle).
    ~AttributeGuard();
    AttributeGuard(AttributeGuard&&) noexcept;
    AttributeGuard& operator=(AttributeGuard&&) = delete;
    AttributeGuard(const AttributeGuard&) = delete;
    AttributeGuard& operator=(const AttributeGuard&) = delete;

    const DeviceHandle& disk() const { return *disk_; }
    bool took_offline() const { return took_offline_; }
    bool was_read_only() const { return was_read_only_; }
    void note_took_offline() { took_offline_ = true; }
    void note_cleared_read_only() { was_read_only_ = true; }

    // Preparation has completed: from now on the disk stays offline when the guard goes,
    // unless `online_after`.
    void settle(bool online_after);
    bool settled() const { return settled_; }

    // Sets the read-only attribute again if this preparation cleared it (once).
    Result<void> restore_read_only();
    // Clears the offline attribute if this preparation set it, and has Windows read the disk
    // afresh (once).
    Result<void> bring_online();

  private:
    std::optional<DeviceHandle> disk_;
    bool took_offline_ = false;
    bool was_read_only_ = false;
    bool read_only_restored_ = false;
    bool brought_online_ = false;
    bool settled_ = false;
    bool online_after_ = false;
};

}  // namespace kd
