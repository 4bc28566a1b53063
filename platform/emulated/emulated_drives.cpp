/*
 * Answers questions about drive letters from the machine description, which is held by reference
 * and must outlive this object. Lookups by letter go through drive(), which hides a mapped drive
 * that this process may not see, so type_of, connection and locate treat it just like a letter
 * that does not exist. mask() walks the list itself but applies the same seen() test, which keeps
 * the bits and the lookups in agreement. Nothing is cached.
 */
#include "platform/emulated/emulated_drives.h"

#include <algorithm>
#include <cctype>

#include "platform/sys.h"
#include "platform/utf8.h"

namespace kd::emulated {
namespace {

bool separator(char c) {
    return c == '\\' || c == '/';
}

// UTF-16 units of a UTF-8 text.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Sequence s = decode_utf8(text, pos);
        // A code point above 0xFFFF takes a surrogate pair, and an invalid sequence counts as one
        // unit.
        units += s.status == Utf8Sequence::Status::Valid && s.code_point > 0xFFFF ? 2 : 1;
        // Advancing at least one byte keeps the loop finite even for a zero length.
        pos += std::max<std::size_t>(s.length, 1);
    }
    return units;
}

}  // namespace

// Drive mappings belong to the logon session that made them: an elevated process has its own
// and sees a mapped drive only when linked connections are enabled.
bool EmulatedDrives::seen(const DriveDescription& d) const {
    return d.type != sys::DRIVE_REMOTE || machine_.elevation != Elevation::Elevated ||
           machine_.linked_connections;
}

const DriveDescription* EmulatedDrives::drive(char letter) const {
    // Only the argument is upper-cased, so described letters must be upper case already. mask()
    // relies on that too: 'C' - 'A' gives bit 2.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DriveDescription& d : machine_.drives) {
        if (d.letter == upper) return seen(d) ? &d : nullptr;
    }
    return nullptr;
}

std::uint32_t EmulatedDrives::mask() const {
    std::uint32_t bits = 0;
    for (const DriveDescription& d : machine_.drives)
        if (seen(d)) bits |= 1u << (d.letter - 'A');
    return bits;
}

const DriveDescription* EmulatedDrives::at_root(std::string_view root) const {
    if (root.size() != 3 || root[1] != ':' || !separator(root[2])) return nullptr;
    return drive(root[0]);
}

std::uint32_t EmulatedDrives::type_of(std::string_view root) const {
    const DriveDescription* d = at_root(root);
    return d ? d->type : sys::DRIVE_NO_ROOT_DIR;
}

Result<std::string> EmulatedDrives::connection(std::string_view local_name,
                                               std::uint32_t capacity) const {
    if (local_name.size() != 2 || local_name[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(local_name[0])))
        return fail(win32_error(win32::ERROR_BAD_DEVICE));
    const DriveDescription* d = drive(local_name[0]);
    if (!d || d->type != sys::DRIVE_REMOTE) return fail(win32_error(win32::ERROR_NOT_CONNECTED));
    // The terminating zero counts, so a name of 10 units needs a capacity of 11.
    if (utf16_length(d->remote) + 1 > capacity) return fail(win32_error(win32::ERROR_MORE_DATA));
    return d->remote;
}

std::optional<EmulatedDrives::OnDrive> EmulatedDrives::locate(std::string_view path) const {
    if (path.size() < 2 || path[1] != ':' || (path.size() > 2 && !separator(path[2])))
        return std::nullopt;
    const DriveDescription* d = drive(path[0]);
    if (!d) return std::nullopt;
    std::string_view rest = path.substr(2);
    while (!rest.empty() && separator(rest.front()))
        rest.remove_prefix(1);
    return OnDrive{d, rest};
}

}  // namespace kd::emulated
