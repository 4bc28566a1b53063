#include "core/volume/physical_target.h"

#include <algorithm>
#include <cstring>

#include "core/win/disk_attributes.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

// The range [offset, offset + length) fits in a disk of `size` bytes.
bool within(std::uint64_t offset, std::size_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

PhysicalTarget::PhysicalTarget(DeviceHandle writer, AttributeGuard guard, std::uint64_t size,
                               std::uint32_t sector_size)
    : writer_(std::move(writer)),
      guard_(std::move(guard)),
      size_(size),
      sector_(sector_size == 0 ? 512 : sector_size) {}

bool PhysicalTarget::direct(std::uint64_t offset, std::size_t length, const void* data) const {
    return offset % sector_ == 0 && length % sector_ == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % AlignedBuffer::alignment == 0;
}

std::span<std::byte> PhysicalTarget::bounce(std::size_t length) {
    if (bounce_.size() < length) bounce_ = AlignedBuffer(length);
    return bounce_.bytes().first(length);
}

Result<void> PhysicalTarget::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (!within(offset, bytes.size(), size_)) return fail(win32_error(win32::ERROR_HANDLE_EOF));
    if (bytes.empty()) return {};
    if (direct(offset, bytes.size(), bytes.data())) return writer_.write_at(offset, bytes);
    const std::uint64_t first = offset / sector_ * sector_;
    const std::uint64_t end = offset + bytes.size();
    const std::uint64_t last = (end + sector_ - 1) / sector_ * sector_;
    auto buffer = bounce(static_cast<std::size_t>(last - first));
    // Sectors the write covers only in part keep the rest of their bytes.
    if (first != offset) {
        if (auto ok = writer_.read_at(first, buffer.first(sector_)); !ok) return ok;
    }
    if (last != end && (last - sector_ != first || first == offset)) {
        if (auto ok = writer_.read_at(last - sector_, buffer.last(sector_)); !ok) return ok;
    }
    std::memcpy(buffer.data() + (offset - first), bytes.data(), bytes.size());
    return writer_.write_at(first, buffer);
}

Result<void> PhysicalTarget::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!within(offset, buffer.size(), size_)) return fail(win32_error(win32::ERROR_HANDLE_EOF));
    if (buffer.empty()) return {};
    if (direct(offset, buffer.size(), buffer.data())) return writer_.read_at(offset, buffer);
    const std::uint64_t first = offset / sector_ * sector_;
    const std::uint64_t last = (offset + buffer.size() + sector_ - 1) / sector_ * sector_;
    auto bytes = bounce(static_cast<std::size_t>(last - first));
    if (auto ok = writer_.read_at(first, bytes); !ok) return ok;
    std::memcpy(buffer.data(), bytes.data() + (offset - first), buffer.size());
    return {};
}

Result<void> PhysicalTarget::check_offline(std::uint64_t position) {
    if (online_at_) return {};
    auto attributes = read_disk_attributes(guard_.disk());
    if (attributes && !(*attributes & sys::DISK_ATTRIBUTE_OFFLINE)) online_at_ = position;
    return {};
}

}  // namespace kd
