// An open disk, volume or file device. It remembers how it was opened so that it can be opened
// again, and counts reconnects and continued short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/sys.h"

namespace kd {

class DeviceHandle {
  public:
    DeviceHandle(std::string path, sys::Handle handle, std::uint32_t access, std::uint32_t flags);

    const std::string& path() const { return path_; }
    sys::Handle get() const { return handle_.get(); }
    std::uint32_t access() const { return access_; }
    std::uint32_t flags() const { return flags_; }
    bool unbuffered() const { return (flags_ & sys::FILE_FLAG_NO_BUFFERING) != 0; }

    // Successful reopens after a network error, and reads and writes continued after a short
    // transfer; each stops at 4,294,967,295.
    std::uint32_t reconnects() const { return reconnects_; }
    std::uint32_t short_reads() const { return short_reads_; }
    std::uint32_t short_writes() const { return short_writes_; }

    // Positioned transfers of the whole buffer (device_transfer.cpp). A short transfer is
    // continued and counted, except on an unbuffered handle at a position that is not a
    // multiple of 4096 (ERROR_INVALID_DATA); a transfer of nothing fails (ERROR_HANDLE_EOF for a
    // read, ERROR_WRITE_FAULT for a write). An error of the network-drop set is waited out and
    // retried on a reopened handle, resuming at the first byte not yet moved, up to nine times.
    // More than 4 GiB - 1 bytes at once is an internal fault.
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data);

    // Opens the same path again with the same access and flags. On success the old system
    // handle is closed and `reconnects` grows by one; on failure nothing changes.
    Result<void> reopen();

  private:
    // One ReadFile/WriteFile of the bytes from `done` on; the count moved.
    using TransferCall = std::function<Result<std::uint32_t>(std::size_t done)>;
    Result<void> transfer(std::uint64_t offset, std::size_t length, std::uint32_t& short_count,
                          std::uint32_t nothing_moved, const TransferCall& call);
    // One pass from offset + done until done == length or a failure; `done` keeps the progress.
    Result<void> transfer_pass(std::uint64_t offset, std::size_t length, std::size_t& done,
                               std::uint32_t& short_count, std::uint32_t nothing_moved,
                               const TransferCall& call);

    std::string path_;
    sys::OwnedHandle handle_;
    std::uint32_t access_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t reconnects_ = 0;
    std::uint32_t short_reads_ = 0;
    std::uint32_t short_writes_ = 0;
};

// Whether a Win32 error code means a dropped network connection, worth a reopen and a retry:
// ERROR_REM_NOT_LIST, ERROR_BAD_NETPATH, ERROR_NETWORK_BUSY, ERROR_UNEXP_NET_ERR,
// ERROR_NETNAME_DELETED, ERROR_NETWORK_ACCESS_DENIED, ERROR_BAD_NET_NAME, ERROR_NET_WRITE_FAULT,
// ERROR_SEM_TIMEOUT, ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE, ERROR_CONNECTION_ABORTED.
bool is_network_drop(std::uint32_t win32_code);

// The wait before retry number `attempt` + 1 of a dropped transfer: 250 ms doubling up to 16 s.
std::uint32_t network_retry_wait_ms(std::uint32_t attempt);
// Retries after a network drop; the failure after the last one is returned.
inline constexpr std::uint32_t network_retries = 9;

// The one way a disk, volume or file device is opened: CreateFileW with sharing for reading
// and writing, OPEN_EXISTING, the given access mask and flags.
Result<DeviceHandle> open_device(const std::string& path, std::uint32_t access,
                                 std::uint32_t flags);

// The largest output buffer query_device grows to.
inline constexpr std::uint32_t query_device_cap = 1u << 20;

// Issues a control code whose output size varies, starting with `initial_size` bytes and
// doubling (up to query_device_cap) while the device answers ERROR_INSUFFICIENT_BUFFER or
// ERROR_MORE_DATA. `input`, when not empty, is a STORAGE_PROPERTY_QUERY. Returns the bytes the
// device reported.
Result<std::vector<std::byte>> query_device(const DeviceHandle& device, std::uint32_t code,
                                            std::span<const std::byte> input,
                                            std::uint32_t initial_size);

}  // namespace kd
