#include "core/win/sector_device.h"

#include <cstring>

namespace kd {
namespace {

// The range [offset, offset + length) fits in a disk of `size` bytes.
bool within(std::uint64_t offset, std::size_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

SectorDevice::SectorDevice(DeviceHandle device, std::uint64_t size, std::uint32_t sector_size)
    : device_(std::move(device)), size_(size), sector_(sector_size == 0 ? 512 : sector_size) {}

bool SectorDevice::direct(std::uint64_t offset, std::size_t length, const void* data) const {
    return offset % sector_ == 0 && length % sector_ == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % AlignedBuffer::alignment == 0;
}

std::span<std::byte> SectorDevice::bounce(std::size_t length) {
    if (bounce_.size() < length) bounce_ = AlignedBuffer(length);
    return bounce_.bytes().first(length);
}

Result<void> SectorDevice::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (!within(offset, bytes.size(), size_)) return fail(win32_error(win32::ERROR_HANDLE_EOF));
    if (bytes.empty()) return {};
    if (direct(offset, bytes.size(), bytes.data())) return device_.write_at(offset, bytes);
    const std::uint64_t first = offset / sector_ * sector_;
    const std::uint64_t end = offset + bytes.size();
    const std::uint64_t last = (end + sector_ - 1) / sector_ * sector_;
    auto buffer = bounce(static_cast<std::size_t>(last - first));
    // Sectors the write covers only in part keep the rest of their bytes.
    if (first != offset) {
        if (auto ok = device_.read_at(first, buffer.first(sector_)); !ok) return ok;
    }
    if (last != end && (last - sector_ != first || first == offset)) {
        if (auto ok = device_.read_at(last - sector_, buffer.last(sector_)); !ok) return ok;
    }
    std::memcpy(buffer.data() + (offset - first), bytes.data(), bytes.size());
    return device_.write_at(first, buffer);
}

Result<void> SectorDevice::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!within(offset, buffer.size(), size_)) return fail(win32_error(win32::ERROR_HANDLE_EOF));
    if (buffer.empty()) return {};
    if (direct(offset, buffer.size(), buffer.data())) return device_.read_at(offset, buffer);
    const std::uint64_t first = offset / sector_ * sector_;
    const std::uint64_t last = (offset + buffer.size() + sector_ - 1) / sector_ * sector_;
    auto bytes = bounce(static_cast<std::size_t>(last - first));
    if (auto ok = device_.read_at(first, bytes); !ok) return ok;
    std::memcpy(buffer.data(), bytes.data() + (offset - first), buffer.size());
    return {};
}

}  // namespace kd
