/*
 * Reads and changes a disk's attribute bits through disk control codes sent to the current host.
 * Questions by disk number open the drive anew each time and keep nothing, so two calls in a row
 * may answer differently. The yes/no forms fold every failure into false, so false does not prove
 * that a disk is online or writable. The functions that take a handle pass the error on instead.
 */
#include "core/win/disk_attributes.h"

#include <array>

#include "core/win/disk_identity.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

bool has_attribute(std::uint32_t number, std::uint64_t bit) {
    const auto attributes = disk_attributes_of(number);
    return attributes && (*attributes & bit) != 0;
}

}  // namespace

std::optional<std::uint64_t> disk_attributes_of(std::uint32_t number) {
    auto device = open_device(physical_drive_path(number), sys::FILE_GENERIC_READ, 0);
    if (!device) return std::nullopt;
    auto attributes = read_disk_attributes(*device);
    if (!attributes) return std::nullopt;
    return *attributes;
}

bool is_offline(std::uint32_t number) {
    return has_attribute(number, sys::DISK_ATTRIBUTE_OFFLINE);
}

bool is_read_only(std::uint32_t number) {
    return has_attribute(number, sys::DISK_ATTRIBUTE_READ_ONLY);
}

Result<std::uint64_t> read_disk_attributes(const DeviceHandle& disk) {
    namespace ga = sys::get_disk_attributes;
    auto reply = sys::host().device_io_control(disk.get(), sys::IOCTL_DISK_GET_DISK_ATTRIBUTES, {},
                                               ga::size);
    if (!reply) return fail(reply.error());
    // Checked before the load below, which would otherwise read past the end of a short reply.
    if (reply->output.size() < ga::size) return fail(win32_error(win32::ERROR_INVALID_DATA));
    return bytes::load_le<std::uint64_t>(reply->output.data() + ga::attributes);
}

Result<void> change_disk_attributes(const DeviceHandle& disk, std::uint64_t mask, bool on) {
    namespace sa = sys::set_disk_attributes;
    // Zero-filled, so every field that is not stored below goes out as 0.
    std::array<std::byte, sa::size> input{};
    bytes::store_le<std::uint32_t>(input.data() + sa::version, sa::size);
    // Persist stays 0: the change lasts until the next boot at most.
    bytes::store_le<std::uint64_t>(input.data() + sa::attributes, on ? mask : 0);
    // The mask names the bits to change and the field before it their new values. With a mask of
    // 2, `on` sends 2 and 2, and clearing sends 0 and 2; bits outside the mask keep their state.
    bytes::store_le<std::uint64_t>(input.data() + sa::attributes_mask, mask);
    auto reply =
        sys::host().device_io_control(disk.get(), sys::IOCTL_DISK_SET_DISK_ATTRIBUTES, input, 0);
    if (!reply) return fail(reply.error());
    return {};
}

Result<void> update_disk_properties(const DeviceHandle& disk) {
    auto reply =
        sys::host().device_io_control(disk.get(), sys::IOCTL_DISK_UPDATE_PROPERTIES, {}, 0);
    if (!reply) return fail(reply.error());
    return {};
}

}  // namespace kd
