// Drive letters, mapped network drives, the shares of other hosts, and the machine's paths:
// where a path that starts with a drive letter or names a share leads.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/fault_description.h"
#include "platform/utf8.h"

namespace kd::emulated {
namespace {

std::string with_native_separators(std::string_view path) {
    std::string out(path);
    std::ranges::replace(out, '\\', '/');
    return out;
}

// A whole-component prefix: "/a/b" is inside "/a", "/ab" is not.
bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Copies a text into a caller's UTF-16 buffer with its terminating zero.
Result<void> fill(std::span<char16_t> buffer, std::string_view text) {
    std::u16string wide;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Sequence s = decode_utf8(text, pos);
        char32_t c = s.status == Utf8Sequence::Status::Valid ? s.code_point : U'\uFFFD';
        if (c > 0xFFFF) {
            c -= 0x10000;
            wide += static_cast<char16_t>(0xD800 + (c >> 10));
            wide += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            wide += static_cast<char16_t>(c);
        }
        pos += std::max<std::size_t>(s.length, 1);
    }
    if (buffer.empty()) return {};
    if (wide.size() + 1 > buffer.size()) return fail(win32_error(win32::ERROR_BAD_LENGTH));
    std::ranges::copy(wide, buffer.begin());
    buffer[wide.size()] = u'\0';
    return {};
}

}  // namespace

std::uint32_t EmulatedHost::logical_drives() {
    return drives_.mask();
}

std::uint32_t EmulatedHost::drive_type(const std::string& root) {
    return drives_.type_of(root);
}

Result<std::string> EmulatedHost::network_connection(const std::string& local_name,
                                                     std::uint32_t capacity) {
    return drives_.connection(local_name, capacity);
}

sys::ShareEnumAnswer EmulatedHost::net_share_enum(const std::string& server) {
    return network_.share_enum(server);
}

bool EmulatedHost::names_drive_or_share(const std::string& path) const {
    return drives_.locate(path).has_value() || EmulatedNetwork::parse_unc(path).has_value();
}

Result<std::string> EmulatedHost::machine_path(const std::string& path, PathUse use) {
    std::string target = path;
    std::string native;
    if (auto on = drives_.locate(path)) {
        const DriveDescription& d = *on->drive;
        if (!d.remote.empty()) {
            // A mapped network drive leads to its share.
            target = d.remote;
            if (!on->rest.empty()) {
                target += '\\';
                target.append(on->rest);
            }
        } else if (d.folder.empty()) {
            return fail(win32_error(win32::ERROR_NOT_READY));  // no medium in the drive
        } else {
            native = d.folder;
            if (!on->rest.empty()) {
                if (native != "/") native += '/';
                native += with_native_separators(on->rest);
            }
        }
    }
    if (native.empty()) {
        if (auto unc = EmulatedNetwork::parse_unc(target)) {
            auto reached = network_.resolve(*unc);
            if (!reached) return fail(reached.error());
            native = std::move(*reached);
        } else {
            native = native_path(target);
        }
    }
    if (!description_.denied_folders.empty()) {
        std::string normal = fault_path(native).string();
        while (normal.size() > 1 && normal.back() == '/')
            normal.pop_back();
        for (const std::string& denied : description_.denied_folders) {
            if (inside(normal, denied) || (use == PathUse::Contents && normal == denied))
                return fail(win32_error(win32::ERROR_ACCESS_DENIED));
        }
    }
    return native;
}

std::uint32_t EmulatedHost::reparse_tag_of(const std::string& native) const {
    std::string normal = fault_path(native).string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    const bool junction = std::ranges::find(description_.junctions, normal) !=
                          description_.junctions.end();
    return junction ? sys::IO_REPARSE_TAG_MOUNT_POINT : sys::IO_REPARSE_TAG_SYMLINK;
}

Result<void> EmulatedHost::get_volume_information(const std::string& root,
                                                  std::span<char16_t> label,
                                                  std::span<char16_t> file_system) {
    const DriveDescription* d = drives_.at_root(root);
    if (!d) return volumes_.information(root, label, file_system);
    auto native = machine_path(root, PathUse::Metadata);
    if (!native) return fail(native.error());
    if (d->remote.empty()) {
        // A volume mounted at the drive's folder answers for it.
        const std::string mounted = d->folder == "/" ? "/" : d->folder + "/";
        if (volumes_.volume_at(mounted)) return volumes_.information(mounted, label, file_system);
    }
    if (auto ok = fill(label, d->label); !ok) return ok;
    return fill(file_system, d->file_system);
}

Result<sys::DiskFreeSpace> EmulatedHost::get_disk_free_space(const std::string& folder) {
    if (!names_drive_or_share(folder)) return volumes_.free_space(folder);
    auto native = machine_path(folder, PathUse::Metadata);
    if (!native) return fail(native.error());
    return volumes_.free_space(*native);
}

}  // namespace kd::emulated
