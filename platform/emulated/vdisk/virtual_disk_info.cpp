/*
 * Builds the byte record that answers one information query about a disk image. The requested
 * version selects the record; its case sizes a buffer, stamps the version into it and stores the
 * fields at the offsets named in sys::virtual_disk_info. The image itself is not touched: its
 * facts and physical size come in as arguments. The length of the returned vector is the length of
 * the answer, which the service compares with the caller's buffer.
 */
#include "platform/emulated/vdisk/virtual_disk_info.h"

#include "platform/virtual_disk.h"

namespace kd::emulated::vdisk {

Result<std::vector<std::byte>> virtual_disk_info_answer(std::uint32_t version,
                                                        const VirtualImageFacts& facts,
                                                        std::uint64_t physical_size) {
    namespace vi = sys::virtual_disk_info;
    // The vector starts zeroed, so gaps between fields read as zero. The stores below take bare
    // pointers, so the size passed here must reach the end of the last field written.
    auto record = [&](std::size_t size) {
        std::vector<std::byte> bytes(size);
        store_le(bytes.data() + vi::version, version);
        return bytes;
    };
    switch (version) {
        case sys::GET_VIRTUAL_DISK_INFO_SIZE: {
            auto b = record(vi::size);
            store_le(b.data() + vi::virtual_size, facts.virtual_size);
            store_le(b.data() + vi::physical_size, physical_size);
            store_le(b.data() + vi::block_size, facts.block_size);
            store_le(b.data() + vi::sector_size, facts.logical_sector);
            return b;
        }
        case sys::GET_VIRTUAL_DISK_INFO_IDENTIFIER: {
            auto b = record(vi::identifier + sys::guid_bytes);
            store_guid(b.data() + vi::identifier, facts.identifier);
            return b;
        }
        case sys::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION: {
            if (!facts.parent) return fail(hresult_error(sys::ERROR_VHD_INVALID_TYPE));
            // Resolved: the parent's path. Otherwise every place looked at, each ended by a
            // NUL, the list by another.
            std::u16string text;
            // Paths /a and /b, unresolved, become /a NUL /b NUL NUL, six units or 12 bytes. A
            // resolved /a becomes /a NUL, three units.
            for (const std::string& path : facts.parent->paths) {
                text += utf16_from_utf8(path);
                text.push_back(u'\0');
            }
            // The empty() test gives a resolved parent with no paths one NUL too, so the text is
            // terminated in that case as well.
            if (!facts.parent->resolved || text.empty()) text.push_back(u'\0');
            auto b = record(vi::parent_location_buffer + text.size() * 2);
            store_le(b.data() + vi::parent_resolved,
                     std::uint32_t{facts.parent->resolved ? 1u : 0u});
            // Stored unit by unit to fix the byte order whatever the host's own is.
            for (std::size_t i = 0; i < text.size(); ++i)
                store_le(b.data() + vi::parent_location_buffer + 2 * i,
                         static_cast<std::uint16_t>(text[i]));
            return b;
        }
        case sys::GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE: {
            auto b = record(vi::storage_vendor_id + sys::guid_bytes);
            store_le(b.data() + vi::storage_device_id, facts.device_id);
            const sys::Guid& v = sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
            std::byte* g = b.data() + vi::storage_vendor_id;
            // The first three GUID fields are little-endian integers at offsets 0, 4 and 6; data4
            // is a plain byte array and is copied in order from offset 8, making 16 bytes.
            store_le(g, v.data1);
            store_le(g + 4, v.data2);
            store_le(g + 6, v.data3);
            for (std::size_t i = 0; i < 8; ++i)
                g[8 + i] = static_cast<std::byte>(v.data4[i]);
            return b;
        }
        case sys::GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE: {
            auto b = record(vi::provider_subtype + 4);
            store_le(b.data() + vi::provider_subtype, facts.subtype);
            return b;
        }
        case sys::GET_VIRTUAL_DISK_INFO_VHD_PHYSICAL_SECTOR_SIZE: {
            auto b = record(vi::vhd_physical_sector_size + 4);
            store_le(b.data() + vi::vhd_physical_sector_size, facts.physical_sector);
            return b;
        }
        default:
            return fail(win32_error(win32::ERROR_NOT_SUPPORTED));
    }
}

}  // namespace kd::emulated::vdisk
