#include "core/win/disk_length.h"

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {

std::uint64_t disk_length(const DeviceHandle& device) {
    auto reply = sys::host().device_io_control(device.get(), sys::IOCTL_DISK_GET_LENGTH_INFO, {},
                                               sys::length_information_size);
    if (!reply || reply->more_data || reply->output.size() < sys::length_information_size) return 0;
    const auto length =
        static_cast<std::int64_t>(bytes::load_le<std::uint64_t>(reply->output.data()));
    return length < 0 ? 0 : static_cast<std::uint64_t>(length);
}

}  // namespace kd
