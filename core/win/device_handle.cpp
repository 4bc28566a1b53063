/*
 * Opens devices through the host and issues control codes whose answer size is not known
 * beforehand. A handle keeps the path, access and flags it was opened with. Queries start from a
 * caller's size and grow until the answer fits, another error comes or the cap is reached.
 */
#include "core/win/device_handle.h"

#include <algorithm>

namespace kd {

DeviceHandle::DeviceHandle(std::string path, sys::Handle handle, std::uint32_t access,
                           std::uint32_t flags)
    : path_(std::move(path)), handle_(handle), access_(access), flags_(flags) {}

Result<DeviceHandle> open_device(const std::string& path, std::uint32_t access,
                                 std::uint32_t flags) {
    auto h = sys::host().create_file(path, access, sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE,
                                     sys::OPEN_EXISTING, flags);
    if (!h) return fail(h.error());
    return DeviceHandle(path, *h, access, flags);
}

Result<std::vector<std::byte>> query_device(const DeviceHandle& device, std::uint32_t code,
                                            std::span<const std::byte> input,
                                            std::uint32_t initial_size) {
    std::uint32_t capacity = std::min(initial_size, query_device_cap);
    for (;;) {
        auto reply = sys::host().device_io_control(device.get(), code, input, capacity);
        Error failure;
        if (reply && !reply->more_data) return std::move(reply->output);
        // A partial answer counts as a failure: its bytes are dropped and the query is sent again
        // with more room.
        failure = reply ? win32_error(win32::ERROR_MORE_DATA) : reply.error();
        const std::uint32_t why = failure.win32_code();
        // Win32 codes are wrapped as HRESULT 0x8007xxxx, so 0x8007007A is code 122; the upper half
        // is compared so that another facility with the same low bits does not match.
        const bool too_small =
            (failure.code & 0xFFFF0000u) == 0x80070000u &&
            (why == win32::ERROR_INSUFFICIENT_BUFFER || why == win32::ERROR_MORE_DATA);
        if (!too_small || capacity >= query_device_cap) return fail(std::move(failure));
        // 300000 grows to 600000, then to the cap of 1048576 instead of 1200000. The floor of 1
        // lets a start of 0 grow.
        capacity = std::min(std::max(capacity * 2, 1u), query_device_cap);
    }
}

}  // namespace kd
