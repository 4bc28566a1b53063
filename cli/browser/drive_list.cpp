/*
 * Turns the system's bitmask of drive letters into DriveInfo records and renders a record as one
 * line of text. list_drives asks each present letter for its type first, and that type decides
 * which further questions are put to it. A question that fails leaves its fields empty, and
 * drive_description skips what is empty, so a drive is listed even when little is known about it.
 */
#include "cli/browser/drive_list.h"

#include <fmt/format.h>

#include <array>

#include "core/diag/size_text.h"
#include "core/text/shown_text.h"
#include "platform/sys.h"
#include "platform/utf8.h"

namespace kd {
namespace {

// Buffers offered to the system, in characters.
constexpr std::size_t label_chars = 256;
constexpr std::size_t file_system_chars = 64;
constexpr std::uint32_t remote_name_chars = 1024;

// Converts up to the terminating zero, so the buffer must hold one. Reading text[1] stays in
// bounds because at worst it is that zero, which fails the low-surrogate test.
std::string narrow(const char16_t* text) {
    std::string out;
    for (; *text; ++text) {
        char32_t c = *text;
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step then passes
            // over the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string drive_kind_text(std::uint32_t drive_type) {
    switch (drive_type) {
        case sys::DRIVE_FIXED:
            return "Local Disk";
        case sys::DRIVE_REMOVABLE:
            return "Removable";
        case sys::DRIVE_REMOTE:
            return "Network";
        case sys::DRIVE_CDROM:
            return "CD/DVD";
        case sys::DRIVE_RAMDISK:
            return "RAM Disk";
        default:
            return "Unknown";
    }
}

std::string drive_description(const DriveInfo& drive) {
    std::string text = drive_kind_text(drive.type);
    if (!drive.label.empty()) text += "  " + shown_text(drive.label);
    if (drive.remote) text += "  " + *drive.remote;
    if (drive.free_bytes && drive.total_bytes)
        text += fmt::format("  {} free of {}", size_text(*drive.free_bytes),
                            size_text(*drive.total_bytes));
    return text;
}

std::vector<DriveInfo> list_drives() {
    sys::Host& host = sys::host();
    const std::uint32_t present = host.logical_drives();
    std::vector<DriveInfo> drives;
    for (int bit = 0; bit < 26; ++bit) {
        // Bit 0 is A, so bit 2 yields the root "C:\"; a mask of 0 yields an empty list.
        if (!(present & (1u << bit))) continue;
        DriveInfo d;
        const char letter = static_cast<char>('A' + bit);
        d.root = fmt::format("{}:\\", letter);
        d.type = host.drive_type(d.root);
        if (d.type == sys::DRIVE_FIXED || d.type == sys::DRIVE_REMOVABLE) {
            std::array<char16_t, label_chars> label{};
            std::array<char16_t, file_system_chars> file_system{};
            if (host.get_volume_information(d.root, label, file_system))
                d.label = narrow(label.data());
            if (auto space = host.get_disk_free_space(d.root)) {
                d.free_bytes = space->free_to_caller;
                d.total_bytes = space->total;
            }
        } else if (d.type == sys::DRIVE_REMOTE) {
            // The connection is looked up by the bare "Z:", not by the root "Z:\" used above.
            if (auto remote = host.network_connection(fmt::format("{}:", letter), remote_name_chars))
                d.remote = *remote;
        }
        drives.push_back(std::move(d));
    }
    return drives;
}

}  // namespace kd
