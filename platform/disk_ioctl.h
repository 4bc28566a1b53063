// Disk and storage control codes and the byte layouts of their inputs and answers, as Windows
// lays them out on x64 (little-endian, natural alignment). Offsets are in bytes from the start
// of each record. The program's parsers read these layouts and the emulated machine writes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd::sys {

// A control code: device type << 16 | required access << 14 | function << 2 | method.
constexpr std::uint32_t ctl_code(std::uint32_t device, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
    return (device << 16) | (access << 14) | (function << 2) | method;
}
// The access a control code requires of the handle (bits 14-15).
constexpr std::uint32_t required_access(std::uint32_t code) {
    return (code >> 14) & 0x3;
}
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

inline constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = ctl_code(0x2D, 0x500, 0, 0);
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = ctl_code(0x07, 0x14, 0, 0);
inline constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = ctl_code(0x07, 0x17, 0, 1);
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = ctl_code(0x07, 0x28, 0, 0);
inline constexpr std::uint32_t IOCTL_DISK_GET_DISK_ATTRIBUTES = ctl_code(0x07, 0x3C, 0, 0);
inline constexpr std::uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = ctl_code(0x07, 0x3D, 0, 3);
inline constexpr std::uint32_t IOCTL_DISK_UPDATE_PROPERTIES = ctl_code(0x07, 0x50, 0, 0);

// STORAGE_PROPERTY_QUERY (the input of IOCTL_STORAGE_QUERY_PROPERTY).
namespace property_query {
inline constexpr std::size_t size = 12;
inline constexpr std::size_t property_id = 0;  // STORAGE_PROPERTY_ID, 32-bit
inline constexpr std::size_t query_type = 4;   // STORAGE_QUERY_TYPE, 32-bit
}  // namespace property_query
inline constexpr std::uint32_t StorageDeviceProperty = 0;
inline constexpr std::uint32_t StorageAccessAlignmentProperty = 6;
inline constexpr std::uint32_t PropertyStandardQuery = 0;
inline constexpr std::uint32_t PropertyExistsQuery = 1;

// STORAGE_DEVICE_DESCRIPTOR: a fixed header, then the strings it points at (zero-terminated,
// offsets from the start of the record; 0 means "not reported").
namespace device_descriptor {
inline constexpr std::size_t header_size = 40;
inline constexpr std::size_t version = 0;                 // 32-bit
inline constexpr std::size_t total_size = 4;              // 32-bit: header, strings and raw data
inline constexpr std::size_t device_type = 8;             // 8-bit
inline constexpr std::size_t device_type_modifier = 9;    // 8-bit
inline constexpr std::size_t removable_media = 10;        // 8-bit
inline constexpr std::size_t command_queueing = 11;       // 8-bit
inline constexpr std::size_t vendor_id_offset = 12;       // 32-bit
inline constexpr std::size_t product_id_offset = 16;      // 32-bit
inline constexpr std::size_t revision_offset = 20;        // 32-bit
inline constexpr std::size_t serial_number_offset = 24;   // 32-bit
inline constexpr std::size_t bus_type = 28;               // STORAGE_BUS_TYPE, 32-bit
inline constexpr std::size_t raw_properties_length = 32;  // 32-bit
}  // namespace device_descriptor

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR.
namespace alignment_descriptor {
inline constexpr std::size_t size = 28;
inline constexpr std::size_t version = 0;
inline constexpr std::size_t total_size = 4;
inline constexpr std::size_t bytes_per_cache_line = 8;
inline constexpr std::size_t offset_for_cache_alignment = 12;
inline constexpr std::size_t bytes_per_logical_sector = 16;
inline constexpr std::size_t bytes_per_physical_sector = 20;
inline constexpr std::size_t offset_for_sector_alignment = 24;
}  // namespace alignment_descriptor

// DRIVE_LAYOUT_INFORMATION_EX: a 48-byte header followed by PartitionCount records of
// PARTITION_INFORMATION_EX, 144 bytes each.
inline constexpr std::uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr std::uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr std::uint32_t PARTITION_STYLE_RAW = 2;
namespace drive_layout {
inline constexpr std::size_t header_size = 48;
inline constexpr std::size_t partition_style = 0;              // 32-bit
inline constexpr std::size_t partition_count = 4;              // 32-bit
inline constexpr std::size_t mbr_signature = 8;                // 32-bit
inline constexpr std::size_t mbr_checksum = 12;                // 32-bit
inline constexpr std::size_t gpt_disk_id = 8;                  // GUID
inline constexpr std::size_t gpt_starting_usable_offset = 24;  // 64-bit
inline constexpr std::size_t gpt_usable_length = 32;           // 64-bit
inline constexpr std::size_t gpt_max_partition_count = 40;     // 32-bit
}  // namespace drive_layout
namespace partition_record {
inline constexpr std::size_t size = 144;
inline constexpr std::size_t partition_style = 0;        // 32-bit
inline constexpr std::size_t starting_offset = 8;        // signed 64-bit
inline constexpr std::size_t partition_length = 16;      // signed 64-bit
inline constexpr std::size_t partition_number = 24;      // 32-bit
inline constexpr std::size_t rewrite_partition = 28;     // 8-bit
inline constexpr std::size_t is_service_partition = 29;  // 8-bit
// MBR variant, from byte 32.
inline constexpr std::size_t mbr_partition_type = 32;  // 8-bit
inline constexpr std::size_t mbr_boot_indicator = 33;  // 8-bit
inline constexpr std::size_t mbr_recognized = 34;      // 8-bit
inline constexpr std::size_t mbr_hidden_sectors = 36;  // 32-bit
inline constexpr std::size_t mbr_partition_id = 40;    // GUID
// GPT variant, from byte 32.
inline constexpr std::size_t gpt_partition_type = 32;  // GUID
inline constexpr std::size_t gpt_partition_id = 48;    // GUID
inline constexpr std::size_t gpt_attributes = 64;      // 64-bit
inline constexpr std::size_t gpt_name = 72;            // 36 UTF-16 code units
inline constexpr std::size_t gpt_name_units = 36;
}  // namespace partition_record

// DISK_GEOMETRY_EX: DISK_GEOMETRY, the disk size, then DISK_PARTITION_INFO and
// DISK_DETECTION_INFO.
namespace geometry {
inline constexpr std::size_t header_size = 40;  // the record up to and including DiskSize, padded
inline constexpr std::size_t cylinders = 0;     // signed 64-bit
inline constexpr std::size_t media_type = 8;    // 32-bit
inline constexpr std::size_t tracks_per_cylinder = 12;  // 32-bit
inline constexpr std::size_t sectors_per_track = 16;    // 32-bit
inline constexpr std::size_t bytes_per_sector = 20;     // 32-bit
inline constexpr std::size_t disk_size = 24;            // signed 64-bit
inline constexpr std::size_t partition_info = 32;       // DISK_PARTITION_INFO, 24 bytes
inline constexpr std::size_t partition_info_size = 24;
inline constexpr std::size_t detection_info = 56;  // DISK_DETECTION_INFO, 56 bytes
inline constexpr std::size_t detection_info_size = 56;
inline constexpr std::size_t full_size = 112;
}  // namespace geometry
inline constexpr std::uint32_t RemovableMedia = 11;
inline constexpr std::uint32_t FixedMedia = 12;

// GET_LENGTH_INFORMATION: one signed 64-bit length.
inline constexpr std::size_t length_information_size = 8;

// GET_DISK_ATTRIBUTES (16 bytes) and SET_DISK_ATTRIBUTES (40 bytes).
namespace get_disk_attributes {
inline constexpr std::size_t size = 16;
inline constexpr std::size_t version = 0;     // 32-bit, = size
inline constexpr std::size_t attributes = 8;  // 64-bit
}  // namespace get_disk_attributes
namespace set_disk_attributes {
inline constexpr std::size_t size = 40;
inline constexpr std::size_t version = 0;           // 32-bit, = size
inline constexpr std::size_t persist = 4;           // 8-bit
inline constexpr std::size_t attributes = 8;        // 64-bit
inline constexpr std::size_t attributes_mask = 16;  // 64-bit
}  // namespace set_disk_attributes
inline constexpr std::uint64_t DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr std::uint64_t DISK_ATTRIBUTE_READ_ONLY = 0x2;

}  // namespace kd::sys
