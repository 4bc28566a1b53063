// The physical disks of the emulated machine, reached as "\\.\PhysicalDriveN": opening with
// Windows' access, sharing and elevation rules, positioned and sequential transfers on the
// backing image (sector-aligned, as a raw disk requires), and the disk and storage control
// codes answered from the description and the disk's own sectors. Transfers on one disk take
// turns; transfers on different disks run at once, as two real disks do.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/emulated/disk_state.h"
#include "platform/emulated/fault_plan.h"
#include "platform/emulated/machine_description.h"
#include "platform/emulated/shadow_store.h"
#include "platform/sys.h"

namespace kd::emulated {

class EmulatedDisks {
  public:
    // Transfers meet the machine's declared faults through `faults`.
    EmulatedDisks(const MachineDescription& machine, FaultPlan& faults);
    ~EmulatedDisks();
    EmulatedDisks(const EmulatedDisks&) = delete;
    EmulatedDisks& operator=(const EmulatedDisks&) = delete;

    // The disk number a physical-drive path names ("\\.\PhysicalDrive3", either separator,
    // any case), or nothing when the path is not one.
    static std::optional<std::uint32_t> drive_number(std::string_view path);
    // Whether the handle is one of this machine's disk handles.
    bool owns(sys::Handle h) const;

    Result<sys::Handle> open(std::uint32_t number, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flags);
    void close(sys::Handle h);
    Result<std::uint32_t> read(sys::Handle h, std::span<std::byte> buffer);
    Result<std::uint32_t> write(sys::Handle h, std::span<const std::byte> data);
    Result<std::uint32_t> read_at(sys::Handle h, std::uint64_t offset, std::span<std::byte> buffer);
    Result<std::uint32_t> write_at(sys::Handle h, std::uint64_t offset,
                                   std::span<const std::byte> data);
    Result<std::int64_t> seek(sys::Handle h, std::int64_t distance, sys::SeekFrom from);
    Result<void> flush(sys::Handle h);
    Result<sys::IoControlReply> control(sys::Handle h, std::uint32_t code,
                                        std::span<const std::byte> input,
                                        std::uint32_t output_capacity);
    // What a disk handle answers to file calls that only make sense for files.
    static Error not_a_file();
    // The file the handle's disk is attached from, if it is a virtual disk.
    Result<std::optional<std::filesystem::path>> backing_file(sys::Handle h);

    // Reads a disk's bytes as a file-system driver does, whatever the process may open:
    // the whole range or an error. Nothing when the machine holds no bytes for the disk (not
    // described, or never openable).
    std::optional<Result<void>> driver_read(std::uint32_t number, std::uint64_t offset,
                                            std::span<std::byte> buffer) const;

    // Reads a disk's bytes for a device layered on it (a shadow copy device): the disk's transfer
    // faults apply at disk offsets, and a read of a changing range counts, as through a disk
    // handle. Returns how many bytes were moved.
    Result<std::size_t> layered_read(std::uint32_t number, std::uint64_t offset,
                                     std::span<std::byte> buffer);
    // The shadow copies of ranges of these disks; every change of a disk's bytes saves the old
    // bytes there first.
    ShadowStore& shadows() { return shadows_; }
    // Someone else writes to disk `number`: the bytes of the range are inverted on the disk
    // itself, their old contents first saved for the live shadow copies.
    void change_bytes(std::uint32_t number, std::uint64_t offset, std::uint64_t length);

    // A disk that appears while the machine runs (an attached virtual disk, whose bytes come
    // from its description's medium): it takes the lowest free disk number, which is returned.
    std::uint32_t plug(DiskDescription disk);
    // The disk goes away; handles still open on it fail with ERROR_DEVICE_NOT_CONNECTED.
    void unplug(std::uint32_t number);

  private:
    struct OpenDisk {
        OpenDisk() = default;
        OpenDisk(const OpenDisk&) = delete;
        OpenDisk& operator=(const OpenDisk&) = delete;
        ~OpenDisk();  // closes fd: after the handle is closed and its last transfer is done

        const DiskDescription* disk = nullptr;
        // One transfer at a time: the handle's own, or an attached virtual disk's
        std::shared_ptr<std::mutex> transfers;
        int fd = -1;
        std::uint64_t size = 0;  // whole sectors of the image
        bool can_read = false;
        bool can_write = false;
        std::uint32_t share = 0;
        bool unbuffered = false;
        std::uint64_t position = 0;
    };

    const DiskDescription* described(std::uint32_t number) const;
    Result<OpenDisk*> find(sys::Handle h);  // with mutex_ held
    // Runs `work` on the handle's disk with the handle's transfer lock held and mutex_ free, so
    // a transfer through one handle does not wait for one through another.
    template <class T, class Work>
    Result<T> with_transfer_lock(sys::Handle h, Work work);
    Result<void> check_transfer(const OpenDisk& d, std::uint64_t offset, std::size_t length,
                                const void* buffer) const;
    // What the end of the disk leaves of a transfer of `asked` bytes at `offset`.
    static std::size_t transfer_length(const OpenDisk& d, std::uint64_t offset, std::size_t asked);
    Result<std::uint32_t> read_locked(OpenDisk& d, std::uint64_t offset,
                                      std::span<std::byte> buffer);
    Result<std::uint32_t> write_locked(OpenDisk& d, std::uint64_t offset,
                                       std::span<const std::byte> data);
    // Inverts the disk's bytes in a range (a changing source), behind every handle's back.
    static void invert_bytes(const OpenDisk& d, std::uint64_t offset, std::uint64_t length);
    // The layout as Windows holds it: read at the first query, again after
    // IOCTL_DISK_UPDATE_PROPERTIES or when the disk comes online; nothing while a sector of
    // its table cannot be read.
    const std::optional<std::vector<std::byte>>& layout_of(const OpenDisk& d);
    // Whether [offset, offset + length) lies inside a partition that Windows would have mounted:
    // one of an attached virtual disk that is online (its volumes are not the machine's
    // described, lockable ones).
    bool inside_mounted_partition(const OpenDisk& d, std::uint64_t offset, std::size_t length);
    Result<sys::IoControlReply> storage_query(const OpenDisk& d, std::span<const std::byte> input,
                                              std::uint32_t output_capacity);
    Result<sys::IoControlReply> set_attributes(const OpenDisk& d, std::span<const std::byte> input);

    const MachineDescription& machine_;
    FaultPlan& faults_;
    DiskAttributeStore attributes_;
    std::mutex mutex_;  // the maps below; taken after a disk's transfer lock, never before
    std::map<sys::Handle, std::shared_ptr<OpenDisk>> open_;
    std::map<const DiskDescription*, std::shared_ptr<std::mutex>> transfer_locks_;
    std::map<std::uint32_t, std::optional<std::vector<std::byte>>> layouts_;
    ShadowStore shadows_{[this](std::uint32_t disk, std::uint64_t offset,
                                std::span<std::byte> buffer) -> Result<void> {
        auto read = driver_read(disk, offset, buffer);
        if (!read) return fail(win32_error(win32::ERROR_NOT_READY));
        return *read;
    }};
    // Disks plugged in while running, and those unplugged since (kept for their open handles).
    std::map<std::uint32_t, std::unique_ptr<DiskDescription>> plugged_;
    std::vector<std::unique_ptr<DiskDescription>> unplugged_;
    // Disk handles come from their own range, apart from file handles, unique in the process.
    static std::atomic<sys::Handle> next_handle_;
};

}  // namespace kd::emulated
