/*
 * Works out which image format a path holds from its content and hands the file to that format's
 * reader. detect_image_format first settles which file to read, going through disk_file_in_folder
 * for a real folder, then rejects pipes, devices and empty files, and only then compares
 * signatures at the start, the footer near the end and lastly the length. The result travels in
 * DetectedImage, where `path` stays as the caller gave it and `file` is what gets opened.
 * open_detected_image picks the reader by the recorded format alone, and open_image runs the two
 * steps in turn.
 */
#include "core/image/image_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/image/endian.h"
#include "core/image/image_file.h"
#include "core/image/image_path.h"
#include "core/image/partial_image.h"
#include "core/image/raw_image.h"
#include "core/parallels/parallels.h"
#include "core/qcow2/qcow2.h"
#include "core/vdi/vdi.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "core/vmdk/vmdk_sparse.h"
#include "core/vmdkflat/flat_vmdk.h"
#include "platform/sys.h"

namespace kd {
namespace {

struct FolderListing {
    std::vector<std::string> candidates;  // disk files
    std::vector<std::string> subfolders;  // real directories
};

// Decides only what counts as a candidate inside a folder. A file named directly is judged by
// content, so its extension does not matter there.
bool is_disk_file_name(const std::string& name) {
    const auto extension = target_extension(name);
    if (!extension) return false;
    for (const char* e : {"hds", "img", "vdi", "vmdk", "qcow2"}) {
        if (*extension == e) return true;
    }
    return false;
}

Result<FolderListing> list_folder(const std::string& folder) {
    auto entries = sys::host().list_directory(folder);
    if (!entries) return fail(entries.error());
    FolderListing listing;
    for (const auto& e : *entries) {
        // Tested before the directory bit, because a link to a folder carries both attributes.
        // Links are therefore neither candidates nor subfolders, and the search stays inside the
        // real folder.
        if (e.attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (e.attributes & sys::FILE_ATTRIBUTE_DIRECTORY) {
            listing.subfolders.push_back(e.name);
        } else if (is_disk_file_name(e.name)) {
            listing.candidates.push_back(e.name);
        }
    }
    // Sorting makes the pick independent of the order in which the file system lists entries;
    // disk_file_in_folder takes the first subfolder that fits.
    std::sort(listing.candidates.begin(), listing.candidates.end());
    std::sort(listing.subfolders.begin(), listing.subfolders.end());
    return listing;
}

ImageOpenError folder_error(const std::string& folder, std::string message) {
    return {ImageOpenError::Kind::Folder, fmt::format("{}: {}", folder, message)};
}

// The size test comes first so that memcmp does not read past the end of a short head.
bool starts_with(std::span<const std::byte> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

}  // namespace

OpenResult<std::string> disk_file_in_folder(const std::string& folder) {
    auto listing = list_folder(folder);
    if (!listing) return std::unexpected(folder_error(folder, listing.error().message()));
    if (listing->candidates.size() == 1) return path_inside(folder, listing->candidates.front());
    // Several candidates end the search here, without a look at the subfolders: choosing one part
    // of a split disk would give wrong data.
    if (listing->candidates.size() > 1) {
        return std::unexpected(folder_error(
            folder, fmt::format("this folder holds {} disk files. A split or multi-disk bundle is "
                                "described only by its own configuration file, which this tool "
                                "does not read - name the disk file itself instead.",
                                listing->candidates.size())));
    }
    for (const auto& sub : listing->subfolders) {
        const std::string subfolder = path_inside(folder, sub);
        auto inner = list_folder(subfolder);
        // A subfolder that cannot be listed, or that holds no or several disk files, is passed
        // over, whereas a failure to list the top folder is reported.
        if (inner && inner->candidates.size() == 1)
            return path_inside(subfolder, inner->candidates.front());
    }
    return std::unexpected(
        folder_error(folder, "no disk image was found in this folder or one level inside it."));
}

OpenResult<DetectedImage> detect_image_format(const std::string& path, bool unfinished_allowed) {
    if (!unfinished_allowed && is_partial_name(path)) {
        return std::unexpected(ImageOpenError{
            ImageOpenError::Kind::Refused,
            fmt::format("{} is an unfinished image: its name ends in {} because the run that "
                        "wrote it did not complete and check it, so it may hold only part of a "
                        "disk. Delete it and run that copy again.",
                        path, partial_suffix)});
    }
    DetectedImage detected;
    detected.path = path;
    detected.file = path;
    // A failed lookup is not an error yet: the path goes on to open_read, whose error becomes the
    // message. A folder that is a reparse point is not searched either.
    if (auto looked_up = sys::host().file_attribute_data(path);
        looked_up && (looked_up->attributes & sys::FILE_ATTRIBUTE_DIRECTORY) &&
        !(looked_up->attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT)) {
        auto chosen = disk_file_in_folder(path);
        if (!chosen) return std::unexpected(chosen.error());
        detected.file = *chosen;
        detected.chosen = *chosen;
    }
    const std::string& file_path = detected.file;
    auto file = ImageFile::open_read(file_path);
    if (!file) return std::unexpected(could_not_be_read(file_path, file.error()));
    // A pipe or a device would be read for ever, or wait for ever.
    if (auto type = sys::host().file_type(file->handle()); type && *type != sys::FILE_TYPE_DISK) {
        return std::unexpected(ImageOpenError{
            ImageOpenError::Kind::NoFormat,
            fmt::format("{} is not a disk image: it is a {}, not a file.", file_path,
                        *type == sys::FILE_TYPE_PIPE ? "pipe" : "device")});
    }
    auto length = file->length();
    if (!length) return std::unexpected(could_not_be_read(file_path, length.error()));
    detected.length = *length;
    if (*length == 0) {
        return std::unexpected(ImageOpenError{
            ImageOpenError::Kind::NoFormat,
            fmt::format("{} is empty (0 bytes), so it holds no disk image.", file_path)});
    }
    // A file shorter than 512 bytes is no failure here. `head` covers just the bytes that were
    // read, so a 100-byte file gives a 100-byte span and the tests below respect that.
    std::array<std::byte, 512> first{};
    auto got = file->read_up_to_at(0, first);
    if (!got) return std::unexpected(could_not_be_read(file_path, got.error()));
    const std::span<const std::byte> head = std::span(first).first(*got);

    const auto found = [&](ImageFormat format) {
        detected.format = format;
        return detected;
    };
    // The signature tests precede the footer and length rules, so a file that begins with
    // "conectix" is Vhd even if its last sector holds the same text.
    if (starts_with(head, "vhdxfile")) return found(ImageFormat::Vhdx);
    if (starts_with(head, "conectix")) return found(ImageFormat::Vhd);
    if (starts_with(head, "KDMV")) return found(ImageFormat::Vmdk);
    if (starts_with(head, "QFI\xFB")) return found(ImageFormat::Qcow2);
    if (starts_with(head, "WithouFreSpacExt") || starts_with(head, "WithoutFreeSpace"))
        return found(ImageFormat::Parallels);
    // The signature is a little-endian 32-bit value at byte 64, so 64 + 4 = 68 bytes must be
    // present before it is loaded.
    if (head.size() >= 68 && load_le<std::uint32_t>(head.data() + 64) == 0xBEDA107F)
        return found(ImageFormat::Vdi);
    if (starts_with(head, "# Disk DescriptorFile")) return found(ImageFormat::VmdkFlat);
    // The footer is the last 512 bytes, and its first eight decide: in a 4096-byte file they are
    // read at 3584. The length test keeps the subtraction from wrapping below zero.
    if (*length >= 512) {
        std::array<std::byte, 8> tail;
        if (auto r = file->read_exact_at(*length - 512, tail); !r)
            return std::unexpected(could_not_be_read(file_path, r.error()));
        if (starts_with(tail, "conectix")) return found(ImageFormat::VhdFixed);
    }
    // Raw has no signature, so this has to be the last test; earlier it would claim other formats
    // of whole-sector length. A length of 4095 leaves 511 over and is refused.
    if (*length != 0 && *length % 512 == 0) return found(ImageFormat::Raw);
    return std::unexpected(ImageOpenError{
        ImageOpenError::Kind::NoFormat,
        fmt::format("{} does not match any image format this tool reads, and its length ({} bytes) "
                    "is not a whole number of sectors, so it is not a raw image either.",
                    file_path, *length)});
}

OpenResult<std::unique_ptr<ImageSource>> open_detected_image(const DetectedImage& detected,
                                                             std::string_view extent_suffix) {
    const std::string& file = detected.file;
    switch (detected.format) {
        case ImageFormat::Vhd:
        case ImageFormat::Vhdx:
            return std::unexpected(ImageOpenError{
                ImageOpenError::Kind::AttachedByWindows,
                fmt::format("{} is a {}, which Windows attaches as a disk rather than this tool "
                            "parsing it.",
                            detected.path, display_name(detected.format))});
        case ImageFormat::VhdFixed:
            return open_fixed_vhd(file);
        case ImageFormat::Vmdk:
            return open_sparse_vmdk(file);
        case ImageFormat::VmdkFlat:
            return open_flat_vmdk(file, extent_suffix);
        case ImageFormat::Qcow2:
            return open_qcow2(file);
        case ImageFormat::Vdi:
            return open_vdi(file);
        case ImageFormat::Parallels:
            return open_parallels_disk(file);
        case ImageFormat::Raw:
            return open_raw_image(file);
    }
    return open_raw_image(file);
}

// Uses the defaults of both steps, so an image under its partial name is refused. A caller that
// wants one calls the two steps itself, with `unfinished_allowed` and the extent suffix.
OpenResult<std::unique_ptr<ImageSource>> open_image(const std::string& path) {
    auto detected = detect_image_format(path);
    if (!detected) return std::unexpected(detected.error());
    return open_detected_image(*detected);
}

}  // namespace kd
