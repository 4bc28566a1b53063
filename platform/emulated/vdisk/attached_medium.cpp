#include "platform/emulated/vdisk/attached_medium.h"

namespace kd::emulated::vdisk {
namespace {
constexpr std::uint32_t error_write_protect = 19;  // ERROR_WRITE_PROTECT
}  // namespace

AttachedMedium::AttachedMedium(std::shared_ptr<VirtualImage> image, bool read_only)
    : image_(std::move(image)), read_only_(read_only), size_(image_->size()) {}

void AttachedMedium::disconnect() {
    std::lock_guard lock(mutex_);
    image_.reset();
}

std::shared_ptr<VirtualImage> AttachedMedium::connected() {
    std::lock_guard lock(mutex_);
    return image_;
}

Result<void> AttachedMedium::read(std::uint64_t offset, std::span<std::byte> buffer) {
    auto image = connected();
    if (!image) return fail(win32_error(win32::ERROR_DEVICE_NOT_CONNECTED));
    return image->read(offset, buffer);
}

Result<void> AttachedMedium::write(std::uint64_t offset, std::span<const std::byte> data) {
    auto image = connected();
    if (!image) return fail(win32_error(win32::ERROR_DEVICE_NOT_CONNECTED));
    if (read_only_) return fail(win32_error(error_write_protect));
    return image->write(offset, data);
}

Result<void> AttachedMedium::flush() {
    auto image = connected();
    if (!image) return fail(win32_error(win32::ERROR_DEVICE_NOT_CONNECTED));
    if (read_only_) return {};
    return image->flush();
}

}  // namespace kd::emulated::vdisk
