#include "tests/support/scripted_volume_host.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace kd::test {

namespace {

Result<void> refuse(std::uint32_t code) { return fail(win32_error(code)); }

}  // namespace

ScriptedVolumeHost::ScriptedVolumeHost(std::uint16_t bytes_per_sector,
                                       std::uint8_t sectors_per_cluster, std::uint64_t clusters)
    : bitmap(clusters, false) {
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    bytes::store_le<std::uint16_t>(boot.data() + 11, bytes_per_sector);
    boot[13] = static_cast<std::byte>(sectors_per_cluster);
}

void ScriptedVolumeHost::set_used(std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = first; i < first + count; ++i)
        bitmap.at(i) = true;
}

Result<sys::Handle> ScriptedVolumeHost::create_file(const std::string& path, std::uint32_t,
                                                    std::uint32_t, std::uint32_t,
                                                    std::uint32_t flags) {
    const std::string prefix = device;
    if (!path.starts_with(prefix)) return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
    std::string below = path.substr(prefix.size());
    if (below.starts_with('\\')) below.erase(0, 1);
    opened.push_back(below);
    if (below.empty()) {
        if (device_fails_with) return fail(win32_error(*device_fails_with));
    } else if (auto f = files.find(below); f != files.end()) {
        if (f->second.fails_with) return fail(win32_error(*f->second.fails_with));
    } else if (auto d = folders.find(below); d != folders.end()) {
        if ((flags & sys::FILE_FLAG_BACKUP_SEMANTICS) == 0)
            return fail(win32_error(win32::ERROR_ACCESS_DENIED));
        if (d->second.open_fails_with) return fail(win32_error(*d->second.open_fails_with));
    } else {
        // Windows tells a missing parent folder from a missing last component.
        const std::size_t cut = below.rfind('\\');
        const bool parent_exists = cut == std::string::npos || folders.contains(below.substr(0, cut));
        return fail(win32_error(parent_exists ? win32::ERROR_FILE_NOT_FOUND
                                              : win32::ERROR_PATH_NOT_FOUND));
    }
    const sys::Handle h = next_++;
    handles_[h] = Open{below};
    return h;
}

Result<std::int64_t> ScriptedVolumeHost::set_file_pointer(sys::Handle h, std::int64_t distance,
                                                          sys::SeekFrom from) {
    Open& o = handles_.at(h);
    o.position = (from == sys::SeekFrom::Begin ? 0 : o.position) + distance;
    return o.position;
}

Result<std::uint32_t> ScriptedVolumeHost::read_file(sys::Handle h, std::span<std::byte> buffer) {
    Open& o = handles_.at(h);
    std::fill(buffer.begin(), buffer.end(), std::byte{0});
    const auto pos = static_cast<std::size_t>(o.position);
    if (pos < boot.size())
        std::memcpy(buffer.data(), boot.data() + pos, std::min(buffer.size(), boot.size() - pos));
    o.position += static_cast<std::int64_t>(buffer.size());
    return static_cast<std::uint32_t>(buffer.size());
}

void ScriptedVolumeHost::close_handle(sys::Handle h) { handles_.erase(h); }

Result<sys::IoControlReply> ScriptedVolumeHost::device_io_control(sys::Handle h,
                                                                  std::uint32_t code,
                                                                  std::span<const std::byte> input,
                                                                  std::uint32_t capacity) {
    const Open& o = handles_.at(h);
    const auto start = bytes::load_le<std::int64_t>(input.data());
    sys::IoControlReply reply;
    if (code == sys::FSCTL_GET_VOLUME_BITMAP) {
        if (bitmap_fails_with) return fail(win32_error(*bitmap_fails_with));
        bitmap_starts.push_back(static_cast<std::uint64_t>(start));
        const std::uint64_t s = static_cast<std::uint64_t>(start) & ~std::uint64_t{7};
        if (s >= bitmap.size()) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
        const std::uint64_t n = bitmap.size() - s;
        const std::uint64_t bytes_needed = (n + 7) / 8;
        const std::uint64_t fit = std::min<std::uint64_t>(bytes_needed, capacity - 16);
        reply.output.assign(16 + fit, std::byte{0});
        bytes::store_le<std::uint64_t>(reply.output.data(), s);
        bytes::store_le<std::uint64_t>(reply.output.data() + 8, n);
        for (std::uint64_t i = 0; i < std::min(n, fit * 8); ++i)
            if (bitmap[s + i]) reply.output[16 + i / 8] |= static_cast<std::byte>(1u << (i % 8));
        reply.more_data = fit < bytes_needed;
        return reply;
    }
    if (code == sys::FSCTL_GET_RETRIEVAL_POINTERS) {
        const ScriptedFile& f = files.at(o.path);
        std::vector<ScriptedExtent> from;
        std::int64_t begin = 0;
        for (const ScriptedExtent& e : f.extents) {
            if (e.next_vcn > start) {
                from.push_back(e);  // the answer starts at the extent holding `start`
            } else {
                begin = e.next_vcn;
            }
        }
        if (from.empty()) return fail(win32_error(win32::ERROR_HANDLE_EOF));
        const std::size_t fit = std::min<std::size_t>(from.size(), (capacity - 16) / 16);
        reply.output.assign(16 + 16 * fit, std::byte{0});
        bytes::store_le<std::uint32_t>(reply.output.data(), static_cast<std::uint32_t>(fit));
        bytes::store_le<std::int64_t>(reply.output.data() + 8, begin);
        for (std::size_t i = 0; i < fit; ++i) {
            bytes::store_le<std::int64_t>(reply.output.data() + 16 + 16 * i, from[i].next_vcn);
            bytes::store_le<std::int64_t>(reply.output.data() + 24 + 16 * i, from[i].lcn);
        }
        reply.more_data = fit < from.size();
        return reply;
    }
    return fail(win32_error(win32::ERROR_INVALID_FUNCTION));
}

Result<sys::FileBasicInfo> ScriptedVolumeHost::file_basic_info(sys::Handle h) {
    const Open& o = handles_.at(h);
    sys::FileBasicInfo info;
    if (auto d = folders.find(o.path); d != folders.end()) info.attributes = d->second.attributes;
    return info;
}

Result<std::vector<sys::DirectoryEntryInfo>> ScriptedVolumeHost::directory_entries(
    sys::Handle h, std::uint32_t buffer_bytes) {
    Open& o = handles_.at(h);
    const ScriptedFolder& folder = folders.at(o.path);
    if (folder.list_fails_with) return fail(win32_error(*folder.list_fails_with));
    std::vector<std::string> names{".", ".."};
    names.insert(names.end(), folder.entries.begin(), folder.entries.end());
    std::vector<sys::DirectoryEntryInfo> out;
    std::size_t used = 0;
    while (o.listed < names.size()) {
        const std::string& name = names[o.listed];
        const std::size_t record = (sys::directory_entry_fixed_bytes + 2 * name.size() + 7) / 8 * 8;
        if (used + record > buffer_bytes) break;
        used += record;
        sys::DirectoryEntryInfo e;
        e.name = name;
        const std::string child = o.path + "\\" + name;
        if (name == "." || name == ".." || folders.contains(child)) {
            e.attributes = sys::FILE_ATTRIBUTE_DIRECTORY;
            if (auto d = folders.find(child); d != folders.end()) e.attributes = d->second.attributes;
        }
        out.push_back(e);
        ++o.listed;
    }
    if (out.empty())
        return fail(win32_error(o.listed >= names.size() ? win32::ERROR_NO_MORE_FILES
                                                         : win32::ERROR_MORE_DATA));
    return out;
}

Result<void> ScriptedVolumeHost::enable_privilege(const std::string& name) {
    privileges.push_back(name);
    if (privilege_fails_with) return refuse(*privilege_fails_with);
    return {};
}

}  // namespace kd::test
