#include "core/vdisk/attached_image.h"

#include <fmt/format.h>

#include "platform/virtual_disk.h"

namespace kd {

AttachedImage::AttachedImage(std::string path, sys::OwnedHandle handle, std::uint32_t disk_number)
    : path_(std::move(path)), handle_(std::move(handle)), disk_number_(disk_number) {}

AttachedImage::~AttachedImage() {
    (void)detach();
}

AttachedImage& AttachedImage::operator=(AttachedImage&& other) noexcept {
    if (this != &other) {
        (void)detach();
        path_ = std::move(other.path_);
        handle_ = std::move(other.handle_);
        disk_number_ = other.disk_number_;
    }
    return *this;
}

Result<void> AttachedImage::detach() {
    if (!handle_.valid()) return {};  // moved from, or detached already
    auto detached =
        sys::host().detach_virtual_disk(handle_.get(), sys::DETACH_VIRTUAL_DISK_FLAG_NONE, 0);
    handle_.reset();
    return detached;
}

std::string AttachedImage::device_path() const {
    return fmt::format("\\\\.\\PhysicalDrive{}", disk_number_);
}

}  // namespace kd
