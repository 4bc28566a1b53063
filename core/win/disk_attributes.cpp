#include "core/win/disk_attributes.h"

#include "core/win/device_handle.h"
#include "core/win/disk_identity.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

bool has_attribute(std::uint32_t number, std::uint64_t bit) {
    namespace ga = sys::get_disk_attributes;
    auto device = open_device(physical_drive_path(number), sys::FILE_GENERIC_READ, 0);
    if (!device) return false;
    auto reply = sys::host().device_io_control(device->get(), sys::IOCTL_DISK_GET_DISK_ATTRIBUTES,
                                               {}, ga::size);
    if (!reply || reply->output.size() < ga::size) return false;
    return (bytes::load_le<std::uint64_t>(reply->output.data() + ga::attributes) & bit) != 0;
}

}  // namespace

bool is_offline(std::uint32_t number) {
    return has_attribute(number, sys::DISK_ATTRIBUTE_OFFLINE);
}

bool is_read_only(std::uint32_t number) {
    return has_attribute(number, sys::DISK_ATTRIBUTE_READ_ONLY);
}

}  // namespace kd
