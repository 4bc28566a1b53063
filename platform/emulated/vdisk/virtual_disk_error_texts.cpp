/*
 * Turns a virtual disk provider's 32-bit result code into a fixed English message. The lookup uses
 * the complete HRESULT, severity and facility bits included, so passing only the low 16 bits finds
 * nothing. The table is built on the first call and only read after that, which leaves callers
 * nothing to set up or release.
 */
#include "platform/emulated/vdisk/virtual_disk_error_texts.h"

#include <unordered_map>

#include "platform/virtual_disk.h"

namespace kd::emulated::vdisk {

// Returns a copy of the text, so the caller owns the result. A code from another facility, such as
// 0x80070057, has no entry and yields an empty string; test for that before showing the text.
std::string virtual_disk_error_text(std::uint32_t hresult) {
    // A function-local static is initialised once even when threads race to the first call, and
    // concurrent finds on a const map need no lock. The map keeps one entry per key, so a code
    // listed twice would lose one of its texts without any diagnostic.
    static const std::unordered_map<std::uint32_t, const char*> texts = {
        {sys::ERROR_VHD_DRIVE_FOOTER_MISSING,
         "The virtual hard disk is corrupted. The virtual hard disk drive footer is missing."},
        {sys::ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH,
         "The virtual hard disk is corrupted. The virtual hard disk drive footer checksum does "
         "not match the on-disk checksum."},
        {sys::ERROR_VHD_DRIVE_FOOTER_CORRUPT,
         "The virtual hard disk is corrupted. The virtual hard disk drive footer in the virtual "
         "hard disk is corrupted."},
        {sys::ERROR_VHD_FORMAT_UNKNOWN,
         "The system does not recognize the file format of this virtual hard disk."},
        {sys::ERROR_VHD_FORMAT_UNSUPPORTED_VERSION,
         "The version does not support this version of the file format."},
        {sys::ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH,
         "The virtual hard disk is corrupted. The sparse header checksum does not match the "
         "on-disk checksum."},
        {sys::ERROR_VHD_SPARSE_HEADER_CORRUPT,
         "The virtual hard disk is corrupted. The sparse header in the virtual hard disk is "
         "corrupt."},
        {sys::ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT,
         "The virtual hard disk is corrupted. The block allocation table in the virtual hard "
         "disk is corrupt."},
        {sys::ERROR_VHD_INVALID_BLOCK_SIZE,
         "The system does not support this version of the virtual hard disk. The block size is "
         "invalid."},
        {sys::ERROR_VHD_PARENT_VHD_NOT_FOUND,
         "The chain of virtual hard disks is inaccessible. The process has not been able to "
         "find the parent virtual hard disk for the differencing disk."},
        {sys::ERROR_VHD_CHILD_PARENT_ID_MISMATCH,
         "The chain of virtual hard disks is corrupted. There is a mismatch in the identifiers "
         "of the parent virtual hard disk and differencing disk."},
        {sys::ERROR_VIRTDISK_NOT_VIRTUAL_DISK, "The specified disk is not a virtual disk."},
        {sys::ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED,
         "The chain of virtual hard disks is corrupted. A differencing disk is indicated in its "
         "own parent chain."},
        {sys::ERROR_VHD_INVALID_TYPE,
         "The requested operation cannot be performed on a virtual disk of this type."},
        {sys::ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE,
         "The requested operation cannot be performed on a virtual disk with this sector size."},
    };
    // Uses find because operator[] is not available on a const map and would add a null text for
    // an unknown code.
    auto it = texts.find(hresult);
    // Building a std::string from a null pointer is undefined, so an entry must carry a text,
    // never nullptr.
    return it == texts.end() ? std::string{} : std::string{it->second};
}

}  // namespace kd::emulated::vdisk
