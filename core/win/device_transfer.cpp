// read_at, write_at and reopen of DeviceHandle: whole transfers over short ones and network
// drops.
#include <algorithm>
#include <array>

#include "core/diag/fault.h"
#include "core/win/device_handle.h"

namespace kd {
namespace {

// Unbuffered transfers continue only from positions of this alignment.
constexpr std::uint64_t unbuffered_alignment = 4096;

void count_one(std::uint32_t& counter) {
    if (counter != UINT32_MAX) ++counter;
}

}  // namespace

bool is_network_drop(std::uint32_t win32_code) {
    static constexpr std::array<std::uint32_t, 12> drops = {
        win32::ERROR_REM_NOT_LIST,     win32::ERROR_BAD_NETPATH,
        win32::ERROR_NETWORK_BUSY,     win32::ERROR_UNEXP_NET_ERR,
        win32::ERROR_NETNAME_DELETED,  win32::ERROR_NETWORK_ACCESS_DENIED,
        win32::ERROR_BAD_NET_NAME,     win32::ERROR_NET_WRITE_FAULT,
        win32::ERROR_SEM_TIMEOUT,      win32::ERROR_NETWORK_UNREACHABLE,
        win32::ERROR_HOST_UNREACHABLE, win32::ERROR_CONNECTION_ABORTED};
    return std::ranges::find(drops, win32_code) != drops.end();
}

std::uint32_t network_retry_wait_ms(std::uint32_t attempt) {
    return 250u << std::min(attempt, 6u);
}

Result<void> DeviceHandle::reopen() {
    auto fresh = open_device(path_, access_, flags_);
    if (!fresh) return fail(fresh.error());
    handle_ = std::move(fresh->handle_);  // closes the old system handle
    count_one(reconnects_);
    return {};
}

Result<void> DeviceHandle::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    return transfer(
        offset, buffer.size(), short_reads_, win32::ERROR_HANDLE_EOF,
        [&](std::size_t done) { return sys::host().read_file(get(), buffer.subspan(done)); });
}

Result<void> DeviceHandle::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    return transfer(
        offset, data.size(), short_writes_, win32::ERROR_WRITE_FAULT,
        [&](std::size_t done) { return sys::host().write_file(get(), data.subspan(done)); });
}

Result<void> DeviceHandle::transfer(std::uint64_t offset, std::size_t length,
                                    std::uint32_t& short_count, std::uint32_t nothing_moved,
                                    const TransferCall& call) {
    // One ReadFile/WriteFile takes a 32-bit length; callers size their chunks below that.
    if (length > UINT32_MAX)
        internal_fault(KD_HERE, "a single transfer is limited to 4 GiB - 1 bytes");
    std::size_t done = 0;
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto pass = transfer_pass(offset, length, done, short_count, nothing_moved, call);
        if (pass) return {};
        if (!is_network_drop(pass.error().win32_code()) || attempt >= network_retries) return pass;
        // A dropped connection: wait, then carry on over a new connection where we stopped. A
        // reopen that fails is not fatal; the next attempt fails too and is counted.
        sys::host().sleep_ms(network_retry_wait_ms(attempt));
        (void)reopen();
    }
}

Result<void> DeviceHandle::transfer_pass(std::uint64_t offset, std::size_t length,
                                         std::size_t& done, std::uint32_t& short_count,
                                         std::uint32_t nothing_moved, const TransferCall& call) {
    const std::uint64_t start = offset + done;
    if (static_cast<std::int64_t>(start) < 0) return fail(win32_error(win32::ERROR_SEEK));
    if (auto moved = sys::host().set_file_pointer(get(), static_cast<std::int64_t>(start),
                                                  sys::SeekFrom::Begin);
        !moved)
        return fail(moved.error());
    while (done < length) {
        auto moved = call(done);
        if (!moved) return fail(moved.error());
        if (*moved == 0) return fail(win32_error(nothing_moved));
        done += std::min<std::size_t>(*moved, length - done);
        if (done == length) break;
        count_one(short_count);
        // Unbuffered I/O cannot carry on from a position the device cannot address.
        if (unbuffered() && (offset + done) % unbuffered_alignment != 0)
            return fail(win32_error(win32::ERROR_INVALID_DATA));
    }
    return {};
}

}  // namespace kd
