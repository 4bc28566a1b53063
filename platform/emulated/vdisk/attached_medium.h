// An attached image as the disk's medium: read-only attachments refuse writes as a
// write-protected disk does, and after the detach every transfer finds the device gone.
#pragma once

#include <memory>
#include <mutex>

#include "platform/emulated/disk_medium.h"
#include "platform/emulated/vdisk/virtual_image.h"

namespace kd::emulated::vdisk {

class AttachedMedium final : public DiskMedium {
  public:
    AttachedMedium(std::shared_ptr<VirtualImage> image, bool read_only);

    // Lets go of the image (and so of its file); the medium stays as a dead device.
    void disconnect();

    std::uint64_t size() const override { return size_; }
    Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) override;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> flush() override;

  private:
    std::shared_ptr<VirtualImage> connected();

    std::mutex mutex_;
    std::shared_ptr<VirtualImage> image_;
    bool read_only_;
    std::uint64_t size_;
};

}  // namespace kd::emulated::vdisk
