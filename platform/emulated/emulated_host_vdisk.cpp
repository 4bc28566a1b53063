// The virtual disk service calls of the emulated machine.
#include <algorithm>
#include <vector>

#include "platform/emulated/emulated_host.h"
#include "platform/virtual_disk.h"

namespace kd::emulated {

Result<sys::Handle> EmulatedHost::create_virtual_disk(
    const sys::VirtualStorageType& type, const std::string& path, std::uint32_t access_mask,
    std::uint32_t flags, std::uint32_t provider_flags,
    const sys::CreateVirtualDiskParameters& parameters) {
    // An image on a share or a drive letter is the file its native path names.
    std::string file = path;
    if (names_drive_or_share(path)) {
        auto reached = machine_path(path, PathUse::Contents);
        if (!reached) return fail(reached.error());
        file = std::move(*reached);
    }
    return vdisks_.create(type, file, access_mask, flags, provider_flags, parameters);
}

Result<sys::Handle> EmulatedHost::open_virtual_disk(
    const sys::VirtualStorageType& type, const std::string& path, std::uint32_t access_mask,
    std::uint32_t flags, const sys::OpenVirtualDiskParameters& parameters) {
    std::string file = path;
    if (names_drive_or_share(path)) {
        auto reached = machine_path(path, PathUse::Contents);
        if (!reached) return fail(reached.error());
        file = std::move(*reached);
    }
    return vdisks_.open(type, file, access_mask, flags, parameters);
}

Result<void> EmulatedHost::attach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                               std::uint32_t provider_flags) {
    return vdisks_.attach(h, flags, provider_flags);
}

Result<void> EmulatedHost::get_virtual_disk_physical_path(sys::Handle h, std::span<char16_t> path,
                                                          std::uint32_t& path_size_bytes) {
    return vdisks_.physical_path(h, path, path_size_bytes);
}

Result<std::uint32_t> EmulatedHost::get_virtual_disk_information(sys::Handle h,
                                                                 std::span<std::byte> info,
                                                                 std::uint32_t& info_size_bytes) {
    info_size_bytes = static_cast<std::uint32_t>(info.size());
    auto used = vdisks_.information(h, info);
    if (used) {
        info_size_bytes = *used;
        return used;
    }
    if (used.error().code != hresult_from_win32(win32::ERROR_INSUFFICIENT_BUFFER) ||
        info.size() < sizeof(std::uint32_t))
        return used;
    // Like Windows, report the size the answer needs: ask again in growing scratch buffers.
    for (std::size_t size = std::max<std::size_t>(info.size() * 2, 64); size <= (1u << 20);
         size *= 2) {
        std::vector<std::byte> scratch(size);
        std::copy_n(info.begin(), sizeof(std::uint32_t), scratch.begin());
        if (auto whole = vdisks_.information(h, scratch)) {
            info_size_bytes = *whole;
            break;
        }
    }
    return used;
}

Result<void> EmulatedHost::detach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                               std::uint32_t provider_flags) {
    return vdisks_.detach(h, flags, provider_flags);
}

// The emulated machine has no volume names: the whole path stands as the relative path.
Result<std::vector<sys::StorageDependency>> EmulatedHost::storage_dependencies(sys::Handle disk) {
    if (!disks_.owns(disk)) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    auto file = disks_.backing_file(disk);
    if (!file) return fail(file.error());
    if (!*file) return fail(hresult_error(sys::ERROR_VIRTDISK_NOT_VIRTUAL_DISK));
    return std::vector<sys::StorageDependency>{{1, {}, (*file)->string()}};
}

}  // namespace kd::emulated
