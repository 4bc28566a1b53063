/*
 * Builds the reply buffers for disk metadata queries out of a DiskDescription and a few values
 * from the caller. The functions share no state: each allocates a vector sized by the layout
 * constants, stores little-endian fields at named offsets and returns it. Bytes that are not
 * stored stay zero, because the vector zeroes its elements. Only the device descriptor grows past
 * its fixed part, and the geometry answer needs a drive layout answer built beforehand.
 */
#include "platform/emulated/storage_answers.h"

#include <algorithm>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd::emulated {
namespace {

using bytes::load_le;
using bytes::store_le;

// Windows' CHS translation for fixed disks.
constexpr std::uint32_t tracks_per_cylinder = 255;
// 255 * 63 is 16065 sectors per cylinder, or 8225280 bytes with 512-byte sectors.
constexpr std::uint32_t sectors_per_track = 63;

}  // namespace

std::vector<std::byte> device_descriptor_answer(const DiskDescription& disk) {
    namespace dd = sys::device_descriptor;
    std::vector<std::byte> out(dd::header_size);
    // The offset stored is the buffer's size before the text goes in, so the strings pack back to
    // back: with a header of H bytes, vendor "AB" sits at H and, after its terminator, product
    // starts at H + 3. A present but empty string still gets an offset and a lone terminator.
    auto append = [&](const std::optional<std::string>& text, std::size_t offset_field) {
        if (!text) return;
        store_le<std::uint32_t>(out.data() + offset_field, static_cast<std::uint32_t>(out.size()));
        for (char c : *text)
            out.push_back(static_cast<std::byte>(c));
        out.push_back(std::byte{0});
    };
    append(disk.vendor, dd::vendor_id_offset);
    append(disk.product, dd::product_id_offset);
    append(disk.revision, dd::revision_offset);
    append(disk.serial, dd::serial_number_offset);
    // Taken only after the last append, since push_back may move the buffer and leave an earlier
    // pointer dangling.
    std::byte* p = out.data();
    store_le<std::uint32_t>(p + dd::version, dd::header_size);
    // Counts the appended strings too, while the version field above holds the header size alone.
    store_le<std::uint32_t>(p + dd::total_size, static_cast<std::uint32_t>(out.size()));
    p[dd::device_type] = std::byte{0};  // a direct-access device
    p[dd::removable_media] = std::byte{disk.removable};
    p[dd::command_queueing] = std::byte{1};
    store_le<std::uint32_t>(p + dd::bus_type, disk.bus);
    store_le<std::uint32_t>(p + dd::raw_properties_length, 0);
    return out;
}

std::vector<std::byte> alignment_answer(const DiskDescription& disk) {
    namespace ad = sys::alignment_descriptor;
    // The cache and sector alignment offsets are not stored, so they read as zero.
    std::vector<std::byte> out(ad::size);
    std::byte* p = out.data();
    store_le<std::uint32_t>(p + ad::version, ad::size);
    store_le<std::uint32_t>(p + ad::total_size, ad::size);
    store_le<std::uint32_t>(p + ad::bytes_per_cache_line, 64);
    store_le<std::uint32_t>(p + ad::bytes_per_logical_sector, disk.logical_sector);
    store_le<std::uint32_t>(p + ad::bytes_per_physical_sector, disk.physical_sector);
    return out;
}

std::vector<std::byte> geometry_answer(const DiskDescription& disk, std::uint64_t disk_size,
                                       std::span<const std::byte> drive_layout) {
    namespace g = sys::geometry;
    std::vector<std::byte> out(g::full_size);
    std::byte* p = out.data();
    // Used as a divisor below, so logical_sector must not be zero.
    const std::uint64_t cylinder_bytes =
        std::uint64_t{tracks_per_cylinder} * sectors_per_track * disk.logical_sector;
    // The division drops a partial last cylinder: 1000000000 bytes with 512-byte sectors give 121.
    // The exact size is carried by the disk_size field.
    store_le<std::uint64_t>(p + g::cylinders, disk_size / cylinder_bytes);
    store_le<std::uint32_t>(p + g::media_type,
                            disk.removable ? sys::RemovableMedia : sys::FixedMedia);
    store_le<std::uint32_t>(p + g::tracks_per_cylinder, tracks_per_cylinder);
    store_le<std::uint32_t>(p + g::sectors_per_track, sectors_per_track);
    store_le<std::uint32_t>(p + g::bytes_per_sector, disk.logical_sector);
    store_le<std::uint64_t>(p + g::disk_size, disk_size);

    // DISK_PARTITION_INFO: its size, the style, then the MBR signature and checksum or the
    // GPT disk GUID.
    std::byte* info = p + g::partition_info;
    store_le<std::uint32_t>(info, g::partition_info_size);
    const auto style =
        bytes::field_le<std::uint32_t>(drive_layout, sys::drive_layout::partition_style);
    store_le<std::uint32_t>(info + 4, style);
    // The copies below read inside the layout's header, so a shorter layout leaves the identity
    // bytes zero, as does any other style.
    if (drive_layout.size() >= sys::drive_layout::header_size) {
        if (style == sys::PARTITION_STYLE_MBR) {
            // Eight bytes take the four-byte signature and the four-byte checksum after it; they
            // land behind the size and style fields.
            std::copy_n(drive_layout.data() + sys::drive_layout::mbr_signature, 8, info + 8);
        } else if (style == sys::PARTITION_STYLE_GPT) {
            std::copy_n(drive_layout.data() + sys::drive_layout::gpt_disk_id, 16, info + 8);
        }
    }
    // DISK_DETECTION_INFO: its size and "no detection" (no BIOS drive parameters).
    store_le<std::uint32_t>(p + g::detection_info, g::detection_info_size);
    return out;
}

std::vector<std::byte> length_answer(std::uint64_t disk_size) {
    std::vector<std::byte> out(sys::length_information_size);
    store_le<std::uint64_t>(out.data(), disk_size);
    return out;
}

std::vector<std::byte> attributes_answer(std::uint64_t attributes) {
    namespace ga = sys::get_disk_attributes;
    std::vector<std::byte> out(ga::size);
    // The version field carries the structure's size, as in the descriptors above.
    store_le<std::uint32_t>(out.data() + ga::version, ga::size);
    store_le<std::uint64_t>(out.data() + ga::attributes, attributes);
    return out;
}

}  // namespace kd::emulated
