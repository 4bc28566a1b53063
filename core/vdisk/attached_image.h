// A VHD or VHDX attached through the virtual disk service: the program uses it as the
// physical disk disk:N until the holder is dropped, which detaches it on every path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys.h"

namespace kd {

class AttachedImage {
  public:
    AttachedImage(std::string path, sys::OwnedHandle handle, std::uint32_t disk_number);
    // DetachVirtualDisk (no flags), then the handle is closed; failures of either are ignored.
    ~AttachedImage();
    AttachedImage(AttachedImage&&) noexcept = default;
    AttachedImage& operator=(AttachedImage&& other) noexcept;
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    // The image path exactly as the user gave it.
    const std::string& path() const { return path_; }
    std::uint32_t disk_number() const { return disk_number_; }
    // "\\.\PhysicalDriveN".
    std::string device_path() const;

    // DetachVirtualDisk, then the handle is closed; the detach's failure is returned. Once
    // detached (or moved from) it does nothing.
    Result<void> detach();

  private:
    std::string path_;
    sys::OwnedHandle handle_;
    std::uint32_t disk_number_ = 0;
};

}  // namespace kd
