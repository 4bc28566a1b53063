// The machine's Volume Shadow Copy provider: Win32_ShadowCopy.Create, its instances and their
// deletion for WMI, and the shadow copy devices "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN",
// which read a volume as it was when its shadow copy was made (copy-on-write, ShadowStore).
// Shadow copies live as long as the machine's process: a later run starts without any.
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
#include "platform/emulated/emulated_volumes.h"
#include "platform/emulated/emulated_wmi.h"
#include "platform/emulated/machine_description.h"

namespace kd::emulated {

class EmulatedShadowCopies final : public ShadowCopyService {
  public:
    EmulatedShadowCopies(const MachineDescription& machine, EmulatedDisks& disks,
                         EmulatedVolumes& volumes);

    Result<Created> create(const std::string& volume, const std::string& context) override;
    std::vector<WmiProperties> shadow_copies(const std::optional<std::string>& id) override;
    bool remove(const std::string& id) override;

    // N of a shadow copy device path ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN", "\\.\"
    // too, any case), or nothing for any other path.
    static std::optional<std::uint32_t> device_number(std::string_view path);
    static bool owns(sys::Handle h);

    // Whether shadow copy N exists and has a device.
    bool has_device(std::uint32_t number);
    // The bytes of shadow copy N's volume as they were at its creation, read as the file system
    // on it reads them (any offset and length; the machine's transfer faults do not apply): the
    // whole range or an error (ERROR_DEVICE_NOT_CONNECTED once the shadow copy is gone).
    Result<void> read_frozen(std::uint32_t number, std::uint64_t offset,
                             std::span<std::byte> buffer);

    // The devices open for reading only (an administrator's), share with everyone, move whole
    // sectors of the volume's first disk, and answer IOCTL_DISK_GET_LENGTH_INFO and
    // FSCTL_GET_VOLUME_BITMAP.
    Result<sys::Handle> open(std::uint32_t number, std::uint32_t access, std::uint32_t flags);
    void close(sys::Handle h);
    Result<std::uint32_t> read(sys::Handle h, std::span<std::byte> buffer);
    Result<std::uint32_t> read_at(sys::Handle h, std::uint64_t offset, std::span<std::byte> buffer);
    Result<std::int64_t> seek(sys::Handle h, std::int64_t distance, sys::SeekFrom from);
    Result<sys::IoControlReply> control(sys::Handle h, std::uint32_t code,
                                        std::span<const std::byte> input,
                                        std::uint32_t output_capacity);

  private:
    // The writes a running system makes to the volume before its next shadow copy.
    // Before the `nth` (from 2) Create of the volume.
    void apply_activity(const VolumeDescription& v, std::uint32_t nth);
    // Appends to the machine's shadow-copy log, when it has one (called with the lock held).
    void log_line(const std::string& line);

    struct Shadow {
        std::string id;  // "{GUID}", upper case
        std::uint32_t number = 0;
        std::string volume;  // the volume GUID path
        const ShadowCopyFaults* faults = nullptr;
        std::uint32_t queries = 0;  // queries that named its ID
        std::uint32_t sector = 512;
    };
    struct OpenDevice {
        std::uint32_t number = 0;
        std::uint32_t sector = 512;
        std::uint64_t unreadable_tail = 0;
        bool unbuffered = false;
        std::uint64_t position = 0;
    };

    Result<std::uint32_t> read_locked(OpenDevice& d, std::uint64_t offset,
                                      std::span<std::byte> buffer);

    const MachineDescription& machine_;
    EmulatedDisks& disks_;
    EmulatedVolumes& volumes_;
    std::mutex mutex_;
    std::vector<Shadow> shadows_;
    std::map<std::string, std::uint32_t> asked_for_volume_;  // Create calls, per volume
    std::map<sys::Handle, OpenDevice> open_;
    static std::atomic<sys::Handle> next_handle_;
};

}  // namespace kd::emulated
