#include "core/vdisk/virtual_disk.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/image/image_creation.h"
#include "core/image/image_detection.h"
#include "core/image/image_format.h"
#include "core/image/partial_image.h"
#include "core/image/windows_file_name.h"
#include "core/vdisk/wide_text.h"
#include "platform/virtual_disk.h"

namespace kd {
namespace {

// Asks for the device path's size first, then reads it into at least 64 wide characters.
VirtualDiskResult<std::uint32_t> find_disk_number(sys::Handle h, const std::string& path) {
    std::uint32_t size_bytes = 0;
    (void)sys::host().get_virtual_disk_physical_path(h, {}, size_bytes);
    std::vector<char16_t> buffer(std::max<std::size_t>(size_bytes / 2, 64));
    std::uint32_t used = 0;
    if (auto ok = sys::host().get_virtual_disk_physical_path(h, buffer, used); !ok)
        return std::unexpected(no_device_path(path, ok.error()));
    const std::string device_path = utf8_until_nul(buffer);
    auto number = disk_number_in_device_path(device_path);
    if (!number) return std::unexpected(unrecognised_device_path(path, device_path));
    return *number;
}

VirtualDiskResult<AttachedImage> attach(const std::string& path, sys::OwnedHandle handle,
                                        std::uint32_t flags) {
    if (auto ok = sys::host().attach_virtual_disk(handle.get(), flags, 0); !ok)
        return std::unexpected(attach_failed(path, ok.error()));
    // From here on a failure closes the handle, which ends the attachment.
    auto number = find_disk_number(handle.get(), path);
    if (!number) return std::unexpected(number.error());
    return AttachedImage(path, std::move(handle), *number);
}

sys::VirtualStorageType storage_type(std::uint32_t device_id) {
    return {device_id, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
}

}  // namespace

std::optional<std::uint32_t> disk_number_in_device_path(std::string_view device_path) {
    constexpr std::string_view marker = "PhysicalDrive";
    const auto at = device_path.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = device_path.substr(at + marker.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

VirtualDiskResult<sys::OwnedHandle> open_for_information(const std::string& path) {
    // A VHDX is opened with version 2 parameters, which carry no access mask: read-only covers
    // attaching read-only, reading information and detaching. A VHD keeps version 1, where
    // each of those needs its own right. A file that does not detect is left to the service.
    const auto detected = detect_image_format(path);
    const bool vhdx = detected && detected->format == ImageFormat::Vhdx;
    sys::OpenVirtualDiskParameters parameters;
    std::uint32_t access = sys::VIRTUAL_DISK_ACCESS_ATTACH_RO | sys::VIRTUAL_DISK_ACCESS_GET_INFO |
                           sys::VIRTUAL_DISK_ACCESS_DETACH;
    if (vhdx) {
        parameters.version = 2;
        parameters.read_only = true;
        access = sys::VIRTUAL_DISK_ACCESS_NONE;
    }
    auto h =
        sys::host().open_virtual_disk(storage_type(vhdx ? sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX
                                                        : sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN),
                                      path, access, sys::OPEN_VIRTUAL_DISK_FLAG_NONE, parameters);
    if (!h) return std::unexpected(open_failed(path, h.error()));
    return sys::OwnedHandle(*h);
}

VirtualDiskResult<AttachedImage> create_and_attach(const std::string& path,
                                                   std::uint64_t size_bytes,
                                                   std::uint32_t logical_sector_bytes,
                                                   std::uint32_t physical_sector_bytes,
                                                   bool staged) {
    if (auto problem = windows_file_name_problem(last_path_component(path)))
        return std::unexpected(create_failed(path, Error{0, *problem}));
    if (path_exists(path)) return std::unexpected(target_exists(path));
    const std::string file = staged ? partial_name(path) : path;
    if (staged && path_exists(file)) return std::unexpected(target_exists(file));
    const std::optional<std::string> extension = target_extension(path);
    std::uint32_t device_id = 0;
    if (extension == "vhd") {
        device_id = sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    } else if (extension == "vhdx") {
        device_id = sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    } else {
        return std::unexpected(unsupported_extension(path, extension.value_or("")));
    }

    sys::CreateVirtualDiskParameters parameters;
    parameters.maximum_size = size_bytes;
    // A VHDX in 2 MiB blocks (the provider's default is 32 MiB), so that an image of a disk
    // whose data is spread out stays near the size of its data; a VHD's blocks are 2 MiB anyway.
    parameters.block_size_in_bytes = device_id == sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX ? 2u << 20 : 0;
    parameters.sector_size_in_bytes = logical_sector_bytes;
    parameters.physical_sector_size_in_bytes = physical_sector_bytes;
    auto h = sys::host().create_virtual_disk(storage_type(device_id), file,
                                             sys::VIRTUAL_DISK_ACCESS_NONE,
                                             sys::CREATE_VIRTUAL_DISK_FLAG_NONE, 0, parameters);
    if (!h) return std::unexpected(create_failed(file, h.error()));
    // A failed attach closes the handle and leaves the created file in place.
    return attach(file, sys::OwnedHandle(*h), sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER);
}

VirtualDiskResult<AttachedImage> attach_read_only(const std::string& path) {
    auto handle = open_for_information(path);
    if (!handle) return std::unexpected(handle.error());
    return attach(
        path, std::move(*handle),
        sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER | sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY);
}

VirtualDiskResult<AttachedImage> attach_for_writing(const std::string& path) {
    // As for reading, a VHDX opens with version 2 parameters (no access mask) and a VHD with
    // version 1, which names each right the attachment needs.
    const auto detected = detect_image_format(path, true);  // under its partial name
    const bool vhdx = detected && detected->format == ImageFormat::Vhdx;
    sys::OpenVirtualDiskParameters parameters;
    std::uint32_t access = sys::VIRTUAL_DISK_ACCESS_ATTACH_RW | sys::VIRTUAL_DISK_ACCESS_GET_INFO |
                           sys::VIRTUAL_DISK_ACCESS_DETACH;
    if (vhdx) {
        parameters.version = 2;
        access = sys::VIRTUAL_DISK_ACCESS_NONE;
    }
    // The partial name has no image extension: the type is named, as at creation.
    const std::uint32_t device = vhdx ? sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX
                                 : detected && detected->format == ImageFormat::Vhd
                                     ? sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD
                                     : sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN;
    auto h = sys::host().open_virtual_disk(storage_type(device), path, access,
                                           sys::OPEN_VIRTUAL_DISK_FLAG_NONE, parameters);
    if (!h) return std::unexpected(open_failed(path, h.error()));
    return attach(path, sys::OwnedHandle(*h), sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER);
}

}  // namespace kd
