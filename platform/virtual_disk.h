// The virtual disk service's constants and the byte layout of GET_VIRTUAL_DISK_INFO, as
// Windows defines them on x64 (little-endian, natural alignment). The program parses these
// answers; the emulated machine writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"

namespace kd::sys {

// VIRTUAL_STORAGE_TYPE device ids.
inline constexpr std::uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN = 0;  // detect from the file
inline constexpr std::uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_ISO = 1;
inline constexpr std::uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_VHD = 2;
inline constexpr std::uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_VHDX = 3;
// The vendor of the system's own providers: EC984AEC-A0F9-47E9-901F-71415A66345B.
inline constexpr Guid VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

// VIRTUAL_DISK_ACCESS_MASK (version 1 opens; version 2 parameters pass NONE).
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_NONE = 0;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_ATTACH_RO = 0x00010000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_ATTACH_RW = 0x00020000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_DETACH = 0x00040000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_GET_INFO = 0x00080000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_CREATE = 0x00100000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_METAOPS = 0x00200000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_READ = 0x000D0000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_ALL = 0x003F0000;
inline constexpr std::uint32_t VIRTUAL_DISK_ACCESS_WRITABLE = 0x00320000;

inline constexpr std::uint32_t CREATE_VIRTUAL_DISK_FLAG_NONE = 0;
inline constexpr std::uint32_t OPEN_VIRTUAL_DISK_FLAG_NONE = 0;
inline constexpr std::uint32_t ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY = 0x1;
inline constexpr std::uint32_t ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER = 0x2;
inline constexpr std::uint32_t ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME = 0x4;
inline constexpr std::uint32_t DETACH_VIRTUAL_DISK_FLAG_NONE = 0;

// GET_VIRTUAL_DISK_INFO_VERSION values.
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_SIZE = 1;
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_IDENTIFIER = 2;
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_PARENT_LOCATION = 3;
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE = 6;
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE = 7;
inline constexpr std::uint32_t GET_VIRTUAL_DISK_INFO_VHD_PHYSICAL_SECTOR_SIZE = 10;

// GET_VIRTUAL_DISK_INFO: a 32-bit version, then (8-byte aligned) the member of that version.
namespace virtual_disk_info {
inline constexpr std::size_t version = 0;  // 32-bit
// Version 1 (size).
inline constexpr std::size_t virtual_size = 8;    // 64-bit
inline constexpr std::size_t physical_size = 16;  // 64-bit
inline constexpr std::size_t block_size = 24;     // 32-bit
inline constexpr std::size_t sector_size = 28;    // 32-bit
// Version 2 (identifier): a GUID.
inline constexpr std::size_t identifier = 8;
// Version 3 (parent location): a BOOL, then wide characters to the end of the buffer.
inline constexpr std::size_t parent_resolved = 8;
inline constexpr std::size_t parent_location_buffer = 12;
// Version 6 (virtual storage type): the device id, then the vendor GUID.
inline constexpr std::size_t storage_device_id = 8;
inline constexpr std::size_t storage_vendor_id = 12;
// Version 7 (provider subtype) and version 10 (VHD physical sector size): a 32-bit value.
inline constexpr std::size_t provider_subtype = 8;
inline constexpr std::size_t vhd_physical_sector_size = 8;
// The whole record for every version but the parent location, whose answer is variable.
inline constexpr std::size_t size = 32;
}  // namespace virtual_disk_info

// Provider subtypes (version 7).
inline constexpr std::uint32_t PROVIDER_SUBTYPE_FIXED = 2;
inline constexpr std::uint32_t PROVIDER_SUBTYPE_DYNAMIC = 3;
inline constexpr std::uint32_t PROVIDER_SUBTYPE_DIFFERENCING = 4;

// A GUID in its Windows memory layout (Data1..Data3 little-endian, Data4 as bytes).
inline constexpr std::size_t guid_bytes = 16;

// Errors the virtual disk providers return (facility 0x3A); they are already HRESULT-shaped.
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_MISSING = 0xC03A0001;
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH = 0xC03A0002;
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_CORRUPT = 0xC03A0003;
inline constexpr std::uint32_t ERROR_VHD_FORMAT_UNKNOWN = 0xC03A0004;
inline constexpr std::uint32_t ERROR_VHD_FORMAT_UNSUPPORTED_VERSION = 0xC03A0005;
inline constexpr std::uint32_t ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH = 0xC03A0006;
inline constexpr std::uint32_t ERROR_VHD_SPARSE_HEADER_CORRUPT = 0xC03A0008;
inline constexpr std::uint32_t ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT = 0xC03A000A;
inline constexpr std::uint32_t ERROR_VHD_INVALID_BLOCK_SIZE = 0xC03A000B;
inline constexpr std::uint32_t ERROR_VHD_PARENT_VHD_NOT_FOUND = 0xC03A000D;
inline constexpr std::uint32_t ERROR_VHD_CHILD_PARENT_ID_MISMATCH = 0xC03A000E;
inline constexpr std::uint32_t ERROR_VHD_INVALID_SIZE = 0xC03A0012;
inline constexpr std::uint32_t ERROR_VIRTDISK_NOT_VIRTUAL_DISK = 0xC03A0015;
inline constexpr std::uint32_t ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED = 0xC03A0018;
inline constexpr std::uint32_t ERROR_VHD_INVALID_TYPE = 0xC03A001B;
inline constexpr std::uint32_t ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE = 0xC03A001D;

// Attaching takes the volume-management privilege, which only an elevated process holds.
inline constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;

}  // namespace kd::sys
