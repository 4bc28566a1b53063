// New VHDX and VHD targets and existing images, attached through the Windows virtual disk
// service without a drive letter and then used as the physical disk disk:N.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vdisk/attached_image.h"
#include "core/vdisk/virtual_disk_error.h"
#include "platform/sys.h"

namespace kd {

// Creates a dynamic VHDX (.vhdx) or VHD (.vhd, any case) of `size_bytes` with the source's
// sector sizes and attaches it read-write. The path must not exist. With `staged`, the file is
// created under the path's partial name (its type named explicitly, not taken from a file
// extension), and that name must not exist either.
VirtualDiskResult<AttachedImage> create_and_attach(const std::string& path,
                                                   std::uint64_t size_bytes,
                                                   std::uint32_t logical_sector_bytes,
                                                   std::uint32_t physical_sector_bytes,
                                                   bool staged = false);

// Attaches an existing VHD or VHDX read-only.
VirtualDiskResult<AttachedImage> attach_read_only(const std::string& path);

// Attaches the existing VHD or VHDX at `path` for writing, without a drive letter (an image an
// interrupted run left, to be written further).
VirtualDiskResult<AttachedImage> attach_for_writing(const std::string& path);

// Opens an image for information and read-only attachment (the format detected from the file).
VirtualDiskResult<sys::OwnedHandle> open_for_information(const std::string& path);

// The disk number after the last "PhysicalDrive" of a device path: an unsigned 32-bit decimal
// number, a leading + accepted; nothing when there is no such number.
std::optional<std::uint32_t> disk_number_in_device_path(std::string_view device_path);

}  // namespace kd
