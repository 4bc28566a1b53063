// The volumes of the emulated machine: their enumeration, information, free space and mount
// points, and their devices "\\?\Volume{GUID}", which answer the volume control codes (disk
// extents, lock, unlock, dismount) and read and write the volume's bytes on its disks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emulated/emulated_disks.h"
#include "platform/emulated/fs/volume_bytes.h"
#include "platform/emulated/machine_description.h"
#include "platform/sys.h"

namespace kd::emulated {

class EmulatedVolumes {
  public:
    EmulatedVolumes(const MachineDescription& machine, EmulatedDisks& disks);
    EmulatedVolumes(const EmulatedVolumes&) = delete;
    EmulatedVolumes& operator=(const EmulatedVolumes&) = delete;

    // The volume GUID (lower-case) a device path names: "\\?\Volume{GUID}" (or "\\.\", either
    // separator, any case) without a trailing separator. Nothing for any other path.
    static std::optional<std::string> device_guid(std::string_view path);
    // Whether the handle is a volume search or volume device handle of this kind.
    static bool owns(sys::Handle h);

    // FindFirstVolumeW / FindNextVolumeW / FindVolumeClose.
    Result<sys::Handle> find_first(std::span<char16_t> name);
    Result<void> find_next(sys::Handle find, std::span<char16_t> name);
    void find_close(sys::Handle find);
    // GetVolumeInformationW on a volume GUID path or a mount point, with its trailing separator.
    Result<void> information(const std::string& root, std::span<char16_t> label,
                             std::span<char16_t> file_system);
    // GetDiskFreeSpaceExW: a volume root, a folder below a mount point (the volume with the
    // longest one answers), or a native folder no volume covers (its own file system answers).
    Result<sys::DiskFreeSpace> free_space(const std::string& folder);
    // The logical sector size of the volume whose mount point covers a native file (its first
    // disk's), which unbuffered transfers on the file must keep; 512 where no volume does.
    std::uint32_t sector_size_at(const std::string& native_file) const;
    // GetVolumePathNamesForVolumeNameW.
    Result<void> path_names(const std::string& volume_name, std::span<char16_t> names,
                            std::uint32_t& return_length);

    // The volume devices, with the rules of the disk devices: metadata opens with access 0,
    // data access needs an administrator, sharing is enforced, transfers are whole sectors.
    Result<sys::Handle> open(const std::string& guid, std::uint32_t access, std::uint32_t share,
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

    // For the machine's shadow copy provider: the volume a root path names (its GUID path or a
    // mount point, with the trailing separator), and where it lies now.
    const VolumeDescription* volume_at(const std::string& root) const {
        return root.empty() ? nullptr : by_root(root);
    }
    Result<std::vector<VolumeExtentDescription>> extents_of_volume(const VolumeDescription& v) {
        return extents_of(v);
    }
    // The bytes on these extents, one after another, read as a file system reads its volume
    // (the disks' own bytes, past their transfer faults).
    fs::ReadVolume bytes_of(std::vector<VolumeExtentDescription> parts);

  private:
    struct OpenVolume {
        std::size_t volume = 0;  // index into the description's volumes
        std::vector<VolumeExtentDescription> extents;
        std::uint64_t size = 0;  // the extents' total
        std::uint32_t sector = 512;
        bool can_read = false;
        bool can_write = false;
        std::uint32_t share = 0;
        bool unbuffered = false;
        std::uint64_t position = 0;
    };
    struct VolumeState {
        sys::Handle locked_by = sys::invalid_handle;
        sys::Handle dismounted_by = sys::invalid_handle;
    };

    const VolumeDescription* by_guid(std::string_view guid, std::size_t* index = nullptr) const;
    // The volume a root path names: its GUID path or one of its mount points.
    const VolumeDescription* by_root(const std::string& root) const;
    Result<std::vector<VolumeExtentDescription>> extents_of(const VolumeDescription& v);
    Result<sys::DiskFreeSpace> volume_space(const VolumeDescription& v, const std::string& folder);
    // The clusters the volume's own file system counts; nothing when the machine holds no
    // bytes for the volume.
    std::optional<Result<fs::ClusterCounts>> file_system_counts(const VolumeDescription& v);
    Result<OpenVolume*> find(sys::Handle h);  // with mutex_ held
    Result<void> check_transfer(const OpenVolume& v, std::uint64_t offset, std::size_t length,
                                const void* buffer) const;
    Result<std::uint32_t> read_locked(OpenVolume& v, std::uint64_t offset,
                                      std::span<std::byte> buffer);
    Result<std::uint32_t> write_locked(sys::Handle h, OpenVolume& v, std::uint64_t offset,
                                       std::span<const std::byte> data);
    Result<sys::IoControlReply> lock(sys::Handle h, const OpenVolume& v);

    const MachineDescription& machine_;
    EmulatedDisks& disks_;
    std::mutex mutex_;
    std::map<sys::Handle, std::size_t> finds_;  // search handle -> next volume
    std::map<sys::Handle, OpenVolume> open_;
    std::map<std::size_t, VolumeState> state_;
    static std::atomic<sys::Handle> next_handle_;
};

}  // namespace kd::emulated
