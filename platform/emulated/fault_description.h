// The faults of transfers that an emulated machine's description declares ("faults"), so that
// every failure path of the program can be reached: I/O errors at offsets and short transfers
// of disks and files, failing flushes, and network outages on paths. (Faults of one disk or volume
// alone are fields of its own description.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace kd::emulated {

// Which transfers a fault hits (a mask).
enum TransferKind : unsigned { ReadTransfer = 1, WriteTransfer = 2 };

// What a fault applies to: a physical disk by number, or one file (an absolute, normalised
// native path).
struct FaultTarget {
    std::optional<std::uint32_t> disk;
    std::filesystem::path file;
};

// Transfers that touch [offset, offset + length) fail with `error`, moving nothing; the first
// `after` of them still work (a sector that goes bad while it is in use); with `times`, only
// that many fail.
struct IoErrorFault {
    FaultTarget target;
    std::uint64_t offset = 0;
    std::uint64_t length = 1;
    std::uint32_t error = win32::ERROR_IO_DEVICE;
    unsigned kinds = ReadTransfer | WriteTransfer;
    std::uint32_t after = 0;
    std::optional<std::uint32_t> times;
};

// Every transfer moves at most `max_bytes`.
struct ShortTransferFault {
    FaultTarget target;
    std::uint32_t max_bytes = 0;
    unsigned kinds = ReadTransfer | WriteTransfer;
};

// FlushFileBuffers on the target fails with `error` (the data stays written, but the storage
// did not confirm it); with `times`, only that many flushes fail.
struct FlushErrorFault {
    FaultTarget target;
    std::uint32_t error = win32::ERROR_IO_DEVICE;
    std::optional<std::uint32_t> times;
};

// Files under `path` (a folder, or one file) cannot be reached for `duration_ms` of machine
// time: opening them and using their handles fails with `error`. It begins at `start_ms`, or
// at the first transfer on such a file that reaches byte `at_byte`. A handle open when it
// begins stays cut off after it ends, as on a dropped network connection; a new one works.
struct NetworkOutage {
    std::filesystem::path path;
    std::uint32_t error = win32::ERROR_NETNAME_DELETED;
    std::uint64_t start_ms = 0;
    std::optional<std::uint64_t> at_byte;
    std::uint64_t duration_ms = 0;
};

// A write that touches [offset, offset + length) is acknowledged in full and not stored, as a
// device with a failing cache does; with `times`, only that many such writes.
struct DroppedWriteFault {
    FaultTarget target;
    std::uint64_t offset = 0;
    std::uint64_t length = 1;
    std::optional<std::uint32_t> times;
};

// The offline disk comes back online by itself once a write on it that reaches `at_byte` has
// completed, as when Windows takes it back during a copy. Once.
struct ComesOnlineFault {
    std::uint32_t disk = 0;
    std::uint64_t at_byte = 0;
};

// The disk's bytes in [offset, offset + length) change (each one inverted) once reads touching
// them have completed `after_reads` times: a live source written to between two reads. Once.
struct ChangingReadFault {
    std::uint32_t disk = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 1;
    std::uint32_t after_reads = 1;
};

// The console raises Ctrl+C once `after_transfers` transfers (of the kinds in `kinds`, on any
// disk or file) of at least `min_bytes` each have been made; the transfer that completes the
// count returns after the control handlers have run.
struct CtrlCFault {
    std::uint32_t after_transfers = 1;
    std::uint64_t min_bytes = 8u << 20;
    unsigned kinds = ReadTransfer | WriteTransfer;
};

// The storage holding the target is full from `at_byte` on: a write that reaches it, or a
// SetEndOfFile beyond it, fails with `error` and changes nothing.
struct DiskFullFault {
    FaultTarget target;
    std::uint64_t at_byte = 0;
    std::uint32_t error = win32::ERROR_DISK_FULL;
};

// Opening a file under `path` (a folder, or one file) for the transfers in `kinds` fails with
// `error` (creating one included); other opens work.
struct OpenErrorFault {
    std::filesystem::path path;
    std::uint32_t error = win32::ERROR_ACCESS_DENIED;
    unsigned kinds = WriteTransfer;
};

// The disk is removed by the first transfer that reaches `at_byte`: that transfer and every
// later use of a handle of the disk fail with `error`, and opening it fails as for a disk that
// is not there (ERROR_FILE_NOT_FOUND).
struct DiskRemovalFault {
    std::uint32_t disk = 0;
    std::uint64_t at_byte = 0;
    std::uint32_t error = win32::ERROR_DEVICE_NOT_CONNECTED;
};

// FlushFileBuffers on the target first creates the empty file `marker` (so that a watcher
// outside knows the flush has begun), then waits `duration_ms` of real time: a storage that
// takes its time to confirm, long enough to stop the program at that point. Once.
struct FlushStallFault {
    FaultTarget target;
    std::uint32_t duration_ms = 0;
    std::filesystem::path marker;
};

struct FaultDescription {
    std::vector<IoErrorFault> io_errors;
    std::vector<ShortTransferFault> short_transfers;
    std::vector<NetworkOutage> network_outages;
    std::vector<FlushErrorFault> flush_errors;
    std::vector<DroppedWriteFault> dropped_writes;
    std::vector<ComesOnlineFault> comes_online;
    std::vector<ChangingReadFault> changing_reads;
    std::optional<CtrlCFault> ctrl_c;
    std::vector<DiskFullFault> disk_full;
    std::vector<OpenErrorFault> open_errors;
    std::vector<DiskRemovalFault> disk_removals;
    std::vector<FlushStallFault> flush_stalls;
};

// Reads the "faults" object of a description. Relative paths start at `base`; the error text
// says what is wrong (the caller names the file).
Result<FaultDescription> parse_faults(const nlohmann::json& faults,
                                      const std::filesystem::path& base);

// Reads "time_scale": how much of each requested sleep the machine really sleeps (0 to 1).
Result<double> parse_time_scale(const nlohmann::json& value);

// The absolute, normalised form of a native path, as faults name files.
std::filesystem::path fault_path(const std::filesystem::path& native);

}  // namespace kd::emulated
