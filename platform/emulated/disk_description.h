// The physical disks of the emulated machine, as its description file declares them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/emulated/disk_medium.h"
#include "platform/result.h"

namespace kd::emulated {

struct DiskDescription {
    std::uint32_t number = 0;
    // The image file that holds the disk's bytes; its size (whole sectors) is the disk's size.
    std::filesystem::path image;
    // The device descriptor's strings: absent means "not reported" (offset 0); present texts,
    // blank or empty ones included, are reported as given.
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> revision;
    std::optional<std::string> serial;
    std::uint32_t bus = 11;  // STORAGE_BUS_TYPE; SATA unless described
    bool removable = false;
    std::uint32_t logical_sector = 512;
    std::uint32_t physical_sector = 512;  // 0 is answered as 0 (some devices do)
    // Attributes at first start; later changes live in the machine's state folder.
    bool offline = false;
    bool read_only = false;
    // Present, but every open fails with this Win32 error.
    std::optional<std::uint32_t> open_error;
    // Opens that ask for write access fail with this Win32 error; others work.
    std::optional<std::uint32_t> write_open_error;
    // Clearing the read-only attribute succeeds, but the attribute stays set.
    bool read_only_stays = false;
    // Queries the device does not answer (it fails them with ERROR_INVALID_FUNCTION):
    // "descriptor", "alignment", "layout", "geometry", "length", "attributes".
    std::set<std::string> unanswered;
    // Another path to the storage of this disk number (multipath without its driver: Windows
    // then shows one disk under two numbers); only such a disk may share another's image.
    std::optional<std::uint32_t> path_of;
    // A disk that is not a plain image file (an attached virtual disk): its bytes come from
    // here, and `image` is unused.
    std::shared_ptr<DiskMedium> medium;
    // The file a virtual disk is attached from (what GetStorageDependencyInformation names): a
    // described disk on a "File-backed virtual" bus is its image; an attachment, its file.
    std::optional<std::filesystem::path> backing_file;
};

// The STORAGE_BUS_TYPE value for a bus name ("SATA", "NVMe", "File-backed virtual", ...).
std::optional<std::uint32_t> bus_type_from_name(const std::string& name);

// Reads the "disks" array of a description. Relative image paths start at `base`; the error
// text says what is wrong (the caller names the file).
Result<std::vector<DiskDescription>> parse_disks(const nlohmann::json& disks,
                                                 const std::filesystem::path& base);

// Whether every disk's image can back a disk: an existing, readable regular file or block
// device. Checked once at start-up, so that a folder, a pipe (whose open would wait for a
// writer) or a missing file is a description error rather than a hang or a failure later.
Result<void> check_disk_images(const std::vector<DiskDescription>& disks);

}  // namespace kd::emulated
