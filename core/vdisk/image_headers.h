// An image's own headers as the virtual disk service reports them, without attaching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/vdisk/virtual_disk_error.h"
#include "platform/sys.h"

namespace kd {

struct ParentLocation {
    bool resolved = false;  // the service found the parent
    std::string path;
};

// Every field is unset where the service did not answer.
struct ImageHeaders {
    std::optional<std::uint64_t> virtual_size;
    std::optional<std::uint64_t> physical_size;
    std::optional<std::uint32_t> block_size;
    std::optional<std::uint32_t> logical_sector_size;
    std::optional<std::uint32_t> physical_sector_size;
    std::optional<std::uint32_t> storage_type;      // the device id: 2 VHD, 3 VHDX
    std::optional<std::uint32_t> provider_subtype;  // 2 fixed, 3 dynamic, 4 differencing
    std::optional<sys::Guid> identifier;
    std::optional<ParentLocation> parent;

    // A differencing image, or one that names a parent: it holds only changes.
    bool depends_on_parent() const;
};

// "VHD", "VHDX", or "unrecognised storage type {}".
std::string storage_type_text(std::uint32_t device_id);
// "fixed", "dynamic", "differencing", or "provider subtype {}".
std::string provider_subtype_text(std::uint32_t subtype);

// The answers of GetVirtualDiskInformation, read into the headers (each a whole buffer as
// queried, its version first).
void take_size_info(ImageHeaders& headers, std::span<const std::byte> answer);
void take_physical_sector_info(ImageHeaders& headers, std::span<const std::byte> answer);
void take_storage_type_info(ImageHeaders& headers, std::span<const std::byte> answer);
void take_provider_subtype_info(ImageHeaders& headers, std::span<const std::byte> answer);
void take_identifier_info(ImageHeaders& headers, std::span<const std::byte> answer);
void take_parent_location_info(ImageHeaders& headers, std::span<const std::byte> answer);

// Opens the image read-only for information (the failures of the read-only attach's open),
// queries information versions 1, 10, 6, 7, 2 and 3 in that order, and closes it.
VirtualDiskResult<ImageHeaders> read_headers(const std::string& path);

}  // namespace kd
