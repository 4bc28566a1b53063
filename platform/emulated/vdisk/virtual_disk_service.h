// The virtual disk service of the emulated machine: virtual disk handles over VHD and VHDX
// files, attachments that appear as new physical disks ("File-backed virtual", the lowest free
// number, no drive letter) and go away on detach or when the handle closes, and the
// information queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/emulated/emulated_disks.h"
#include "platform/emulated/machine_description.h"
#include "platform/emulated/vdisk/attached_medium.h"
#include "platform/emulated/vdisk/virtual_image.h"
#include "platform/sys.h"

namespace kd::emulated {

class VirtualDiskService {
  public:
    VirtualDiskService(EmulatedDisks& disks, const MachineDescription& machine, FaultPlan& faults);
    ~VirtualDiskService();  // what is still attached is detached
    VirtualDiskService(const VirtualDiskService&) = delete;
    VirtualDiskService& operator=(const VirtualDiskService&) = delete;

    // Whether the handle is one of this service's virtual disk handles.
    static bool owns(sys::Handle h);

    Result<sys::Handle> create(const sys::VirtualStorageType& type, const std::string& path,
                               std::uint32_t access_mask, std::uint32_t flags,
                               std::uint32_t provider_flags,
                               const sys::CreateVirtualDiskParameters& parameters);
    Result<sys::Handle> open(const sys::VirtualStorageType& type, const std::string& path,
                             std::uint32_t access_mask, std::uint32_t flags,
                             const sys::OpenVirtualDiskParameters& parameters);
    Result<void> attach(sys::Handle h, std::uint32_t flags, std::uint32_t provider_flags);
    Result<void> physical_path(sys::Handle h, std::span<char16_t> path,
                               std::uint32_t& path_size_bytes);
    Result<std::uint32_t> information(sys::Handle h, std::span<std::byte> info);
    Result<void> detach(sys::Handle h, std::uint32_t flags, std::uint32_t provider_flags);
    // Closing the handle ends its attachment.
    void close(sys::Handle h);

  private:
    struct Attachment {
        std::uint32_t disk_number = 0;
        std::shared_ptr<vdisk::AttachedMedium> medium;
    };
    struct OpenVirtualDisk {
        std::shared_ptr<vdisk::VirtualImage> image;
        std::uint32_t access = 0;  // VIRTUAL_DISK_ACCESS_*; a created disk has all of them
        bool writable = false;
        std::optional<Attachment> attachment;
        std::filesystem::path file;  // the image file, as the disk's backing file
    };

    Result<OpenVirtualDisk*> find(sys::Handle h);  // with mutex_ held
    sys::Handle add(OpenVirtualDisk disk);         // with mutex_ held
    void end_attachment(OpenVirtualDisk& disk);    // with mutex_ held

    EmulatedDisks& disks_;
    const MachineDescription& machine_;
    FaultPlan& faults_;
    std::mutex mutex_;
    std::map<sys::Handle, OpenVirtualDisk> open_;
    static std::atomic<sys::Handle> next_handle_;
};

}  // namespace kd::emulated
