/*
 * Answers the Windows volume calls from the machine description: listing volumes, their labels,
 * free space and mount points, and opening a volume as a device. A volume's bytes are its extents
 * laid end to end, and transfers are split along them and passed to the emulated disks. Extents
 * are worked out when a volume is opened and then stay with the handle. Calls on a handle take the
 * mutex, look the handle up and go on to a helper that relies on the lock being held. Lock and
 * dismount state is kept per volume, shared by its handles, and ends at the latest when the handle
 * that set it closes.
 */
#include "platform/emulated/emulated_volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/error_texts.h"
#include "platform/emulated/fs/file_system_space.h"
#include "platform/emulated/volume_bitmap_answer.h"
#include "platform/emulated/seek_position.h"
#include "platform/emulated/vdisk/image_bytes.h"
#include "platform/volume_ioctl.h"

namespace kd::emulated {
namespace {

// Searches and open volumes draw their handles from this same range, and `owns` recognises them by
// the range alone.
constexpr sys::Handle first_volume_handle = sys::Handle{1} << 60;
constexpr sys::Handle end_of_volume_handles = sys::Handle{1} << 61;  // virtual disks from here

// GENERIC_ALL is in both masks, so it counts as reading and writing. An access of 0 matches
// neither and gives a handle for queries only.
constexpr std::uint32_t read_rights = sys::GENERIC_READ | sys::GENERIC_ALL | sys::FILE_READ_DATA;
constexpr std::uint32_t write_rights = sys::GENERIC_WRITE | sys::GENERIC_ALL | sys::FILE_WRITE_DATA;
constexpr std::uint32_t share_read_write = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;
constexpr std::uint32_t ERROR_DIR_NOT_ROOT = 144;
constexpr std::uint32_t ERROR_NOT_LOCKED = 158;

Error error(std::uint32_t code) {
    return win32_error(code);
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Native form of a folder: "/" separators, no trailing one except for the root itself.
std::string native_folder(std::string path) {
    // Turns "\mnt\a\" into "/mnt/a". The length check below stops at one character, so "/" stays
    // "/" and does not become empty. Mount points are compared in this form.
    std::ranges::replace(path, '\\', '/');
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// How the mount point is reported: with a trailing separator, as a drive root "X:\" is.
std::string reported_mount_point(const std::string& folder) {
    // The root already ends in its separator and must not get a second one.
    return folder == "/" ? folder : folder + "/";
}

// Copies `text` and its terminating zero into the caller's buffer; no buffer takes nothing.
Result<void> fill(std::span<char16_t> buffer, const std::string& text, std::uint32_t too_small) {
    // Success, because a caller passes no buffer for a text it does not want.
    if (buffer.empty()) return {};
    const std::u16string units = vdisk::utf16_from_utf8(text);
    // Sizes count UTF-16 units with the terminating zero: "NTFS" needs 5. Nothing is written when
    // the text does not fit.
    if (buffer.size() < units.size() + 1) return fail(error(too_small));
    std::ranges::copy(units, buffer.begin());
    buffer[units.size()] = u'\0';
    return {};
}

// Gives, in this order, the bytes available to the caller, the total and all free bytes. The first
// can be lower than the last, since a native file system may keep blocks back for the superuser.
Result<sys::DiskFreeSpace> native_space(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return fail(error(errno == ENOENT || errno == ENOTDIR ? win32::ERROR_PATH_NOT_FOUND
                                                              : win32_from_errno(errno)));
    // statvfs counts its blocks in units of `f_frsize`, not of `f_bsize`.
    const std::uint64_t unit = fs.f_frsize;
    return sys::DiskFreeSpace{std::uint64_t{fs.f_bavail} * unit, std::uint64_t{fs.f_blocks} * unit,
                              std::uint64_t{fs.f_bfree} * unit};
}

// The offset and length of partition `number` in a DRIVE_LAYOUT_INFORMATION_EX answer.
std::optional<VolumeExtentDescription> partition_in_layout(std::span<const std::byte> layout,
                                                           std::uint32_t disk,
                                                           std::uint32_t number) {
    namespace dl = sys::drive_layout;
    namespace pr = sys::partition_record;
    // The count comes from the answer itself, so each record is also checked against the real
    // length before it is read; a table cut short ends the search.
    const auto count = bytes::field_le<std::uint32_t>(layout, dl::partition_count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = dl::header_size + std::size_t{i} * pr::size;
        if (at + pr::size > layout.size()) break;
        // Compares the number stored in the record, not its place in the table, as the two need
        // not agree.
        if (bytes::load_le<std::uint32_t>(layout.data() + at + pr::partition_number) != number)
            continue;
        return VolumeExtentDescription{
            disk, bytes::load_le<std::uint64_t>(layout.data() + at + pr::starting_offset),
            bytes::load_le<std::uint64_t>(layout.data() + at + pr::partition_length)};
    }
    return std::nullopt;
}

}  // namespace

// Static, so handles stay distinct even between several instances in one process.
std::atomic<sys::Handle> EmulatedVolumes::next_handle_{first_volume_handle};

EmulatedVolumes::EmulatedVolumes(const MachineDescription& machine, EmulatedDisks& disks)
    : machine_(machine), disks_(disks) {}

std::optional<std::string> EmulatedVolumes::device_guid(std::string_view path) {
    // "\\?\Volume{" + 36 characters + "}"
    constexpr std::string_view word = "volume{";
    // The length must be 4 + 7 + 36 + 1 = 48, which leaves no room for a trailing separator:
    // callers holding a root name cut it off first. Both "\\?\" and "\\.\" pass, with either kind
    // of slash.
    if (path.size() != 4 + word.size() + 36 + 1 || !is_separator(path[0]) ||
        !is_separator(path[1]) || (path[2] != '?' && path[2] != '.') || !is_separator(path[3]) ||
        path.back() != '}')
        return std::nullopt;
    std::string guid;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[4 + i])) != word[i]) return std::nullopt;
    }
    // The 36 characters are lowered but not checked for being hexadecimal; a malformed GUID simply
    // matches no volume. `by_guid` compares exactly, so described GUIDs have to be in lower case
    // to be found.
    for (char c : path.substr(4 + word.size(), 36))
        guid += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return guid;
}

bool EmulatedVolumes::owns(sys::Handle h) {
    return h >= first_volume_handle && h < end_of_volume_handles;
}

// `index` may be null and is set only when the volume is found. The pointer leads into the machine
// description and is valid as long as its list of volumes stays as it is.
const VolumeDescription* EmulatedVolumes::by_guid(std::string_view guid, std::size_t* index) const {
    for (std::size_t i = 0; i < machine_.volumes.size(); ++i) {
        if (machine_.volumes[i].guid != guid) continue;
        if (index) *index = i;
        return &machine_.volumes[i];
    }
    return nullptr;
}

const VolumeDescription* EmulatedVolumes::by_root(const std::string& root) const {
    // Drops the last character unseen, relying on the caller to have checked that it is a
    // separator. A well-formed GUID path is settled here, even if no volume has that GUID, and is
    // not tried as a folder.
    if (auto guid = device_guid(std::string_view(root).substr(0, root.size() - 1)))
        return by_guid(*guid);
    const std::string folder = native_folder(root);
    for (const VolumeDescription& v : machine_.volumes) {
        // Only the mount point itself is a root; a folder below it does not match.
        if (std::ranges::find(v.mount_points, folder) != v.mount_points.end()) return &v;
    }
    return nullptr;
}

// --- enumeration, information, free space, mount points

Result<sys::Handle> EmulatedVolumes::find_first(std::span<char16_t> name) {
    if (machine_.volumes.empty()) return fail(error(win32::ERROR_NO_MORE_FILES));
    // The name is filled in before a handle is given out, so a buffer that is too small leaves no
    // search open.
    if (auto ok =
            fill(name, volume_guid_path(machine_.volumes[0]), win32::ERROR_FILENAME_EXCED_RANGE);
        !ok)
        return fail(ok.error());
    std::lock_guard lock(mutex_);
    const sys::Handle h = next_handle_.fetch_add(4);
    // The stored value is the index of the volume to report next; volume 0 has just been reported.
    finds_[h] = 1;
    return h;
}

Result<void> EmulatedVolumes::find_next(sys::Handle find, std::span<char16_t> name) {
    std::lock_guard lock(mutex_);
    auto it = finds_.find(find);
    if (it == finds_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    // The search stays open at its end: further calls give the same answer until it is closed.
    if (it->second >= machine_.volumes.size()) return fail(error(win32::ERROR_NO_MORE_FILES));
    if (auto ok = fill(name, volume_guid_path(machine_.volumes[it->second]),
                       win32::ERROR_FILENAME_EXCED_RANGE);
        !ok)
        return ok;
    // Moves on only after the name was delivered, so a caller whose buffer was too small can
    // repeat the call and gets the same volume.
    ++it->second;
    return {};
}

void EmulatedVolumes::find_close(sys::Handle find) {
    std::lock_guard lock(mutex_);
    finds_.erase(find);
}

Result<void> EmulatedVolumes::information(const std::string& root, std::span<char16_t> label,
                                          std::span<char16_t> file_system) {
    if (root.empty() || !is_separator(root.back())) return fail(error(win32::ERROR_INVALID_NAME));
    const VolumeDescription* v = by_root(root);
    if (!v) {
        struct statvfs fs {};
        // Tells two failures apart: a folder that exists but is no mount point is "not a root",
        // and one that does not exist is "path not found".
        const bool folder = ::statvfs(native_folder(root).c_str(), &fs) == 0;
        return fail(error(folder ? ERROR_DIR_NOT_ROOT : win32::ERROR_PATH_NOT_FOUND));
    }
    if (v->open_error) return fail(error(*v->open_error));
    if (!v->file_system) return fail(error(win32::ERROR_UNRECOGNIZED_VOLUME));
    // The label goes first, so it may already be filled in when the file system's name turns out
    // not to fit.
    if (auto ok = fill(label, v->label, win32::ERROR_BAD_LENGTH); !ok) return ok;
    return fill(file_system, *v->file_system, win32::ERROR_BAD_LENGTH);
}

// Two levels of failure: nothing at all means that the file system cannot be measured here and the
// caller should look elsewhere, while an error inside the result is the final answer.
// `v.file_system` must be set, which `volume_space` checks before calling.
std::optional<Result<fs::ClusterCounts>> EmulatedVolumes::file_system_counts(
    const VolumeDescription& v) {
    if (!fs::has_reader(*v.file_system)) return std::nullopt;
    auto extents = extents_of(v);
    if (!extents) return std::nullopt;
    for (const VolumeExtentDescription& e : *extents) {
        std::byte probe[1];
        // A read of zero bytes moves no data and just asks whether the machine holds bytes for
        // this disk. An error inside the answer is not looked at; it will come up in the measuring
        // itself.
        if (!disks_.driver_read(e.disk, e.offset, std::span(probe, 0))) return std::nullopt;
    }
    return fs::measure_file_system(*v.file_system, bytes_of(std::move(*extents)));
}

// The returned function owns its extents but keeps `this`, so it must not outlive the object. It
// takes no lock, which lets `control` use it with the mutex held, and it has no sector rule: any
// offset and length will do.
fs::ReadVolume EmulatedVolumes::bytes_of(std::vector<VolumeExtentDescription> parts) {
    return [this, parts = std::move(parts)](std::uint64_t offset,
                                            std::span<std::byte> buffer) -> Result<void> {
        std::uint64_t start = 0;
        std::size_t done = 0;
        for (const VolumeExtentDescription& e : parts) {
            if (done == buffer.size()) break;
            const std::uint64_t at = offset + done;
            // Extents that end at or before the wanted byte are only counted into `start`. With
            // extents of 4096 and 1024 bytes, 200 bytes at 4000 become 96 from the first and then
            // 104 from the beginning of the second.
            if (at >= start + e.length) {
                start += e.length;
                continue;
            }
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size() - done, start + e.length - at));
            auto ok =
                disks_.driver_read(e.disk, e.offset + (at - start), buffer.subspan(done, piece));
            if (!ok) return fail(error(win32::ERROR_NOT_READY));
            if (!*ok) return fail(ok->error());
            done += piece;
            start += e.length;
        }
        // A range reaching past the last extent is an error here, whereas `read_locked` returns
        // the shorter count.
        if (done < buffer.size()) return fail(error(win32::ERROR_HANDLE_EOF));
        return {};
    };
}

// Tries the sources from the most explicit to the least: the declared open error, a missing file
// system, described figures, the file system on the volume's bytes, and last a native folder.
// `folder` is empty when the volume was named by its GUID path.
Result<sys::DiskFreeSpace> EmulatedVolumes::volume_space(const VolumeDescription& v,
                                                         const std::string& folder) {
    if (v.open_error) return fail(error(*v.open_error));
    if (!v.file_system) return fail(error(win32::ERROR_UNRECOGNIZED_VOLUME));
    // `free_bytes` is read unchecked, so a description that gives a total has to give the free
    // bytes as well. Available and free are the same number, as no quota is modelled.
    if (v.total_bytes) return sys::DiskFreeSpace{*v.free_bytes, *v.total_bytes, *v.free_bytes};
    // The file system on the volume's bytes answers, as Windows' driver does.
    if (auto counts = file_system_counts(v)) {
        if (!*counts) return fail(counts->error());
        // Clusters become bytes: 1000 free clusters of 4096 bytes are 4096000.
        const std::uint64_t free = (*counts)->free_clusters * (*counts)->cluster_size;
        return sys::DiskFreeSpace{free, (*counts)->total_clusters * (*counts)->cluster_size, free};
    }
    // A volume whose bytes the machine does not hold (the bare machine's own disk) answers
    // from the native folder it stands for.
    if (!folder.empty()) return native_space(folder);
    if (!v.mount_points.empty()) return native_space(v.mount_points.front());
    // Unmounted, and no figures described: nothing to measure.
    return fail(error(win32::ERROR_NOT_READY));
}

Result<sys::DiskFreeSpace> EmulatedVolumes::free_space(const std::string& folder) {
    // A path beginning with "\\?\" is accepted only as a volume's GUID path with its trailing
    // separator; anything else starting this way ends in an error and never reaches the native
    // folders.
    if (folder.size() > 4 && is_separator(folder[0]) && is_separator(folder[1]) &&
        folder[2] == '?') {
        if (!is_separator(folder.back())) return fail(error(win32::ERROR_INVALID_NAME));
        auto guid = device_guid(std::string_view(folder).substr(0, folder.size() - 1));
        const VolumeDescription* v = guid ? by_guid(*guid) : nullptr;
        if (!v) return fail(error(win32::ERROR_PATH_NOT_FOUND));
        return volume_space(*v, {});
    }
    const std::string native = native_folder(folder);
    const VolumeDescription* best = nullptr;
    std::size_t best_length = 0;
    for (const VolumeDescription& v : machine_.volumes) {
        for (const std::string& m : v.mount_points) {
            // The character after the mount point must be a separator, so "/mnt/a" covers
            // "/mnt/a/x" but not "/mnt/ab". The root is named separately because its own separator
            // is already part of it.
            const bool below =
                native == m || m == "/" || (native.starts_with(m) && native[m.size()] == '/');
            // The deepest mount point wins: with "/" and "/mnt/a" both described, "/mnt/a/x"
            // belongs to the second, whatever their order.
            if (below && (!best || m.size() > best_length)) {
                best = &v;
                best_length = m.size();
            }
        }
    }
    if (!best) return native_space(native);
    // Asked for its failure only: a folder that does not exist must fail even when the volume's
    // figures come from the description.
    if (auto here = native_space(native); !here) return fail(here.error());
    return volume_space(*best, native);
}

// Finds the volume by its longest mount point, as `free_space` does, but for a file, which has to
// lie below the mount point and cannot be the mount point itself. Where no volume or no disk is
// found, the answer is 512.
std::uint32_t EmulatedVolumes::sector_size_at(const std::string& native_file) const {
    const VolumeDescription* best = nullptr;
    std::size_t best_length = 0;
    for (const VolumeDescription& v : machine_.volumes) {
        for (const std::string& m : v.mount_points) {
            const bool below =
                m == "/" || (native_file.starts_with(m) && native_file.size() > m.size() &&
                             native_file[m.size()] == '/');
            if (below && (!best || m.size() > best_length)) {
                best = &v;
                best_length = m.size();
            }
        }
    }
    if (!best) return 512;
    // The partition's disk comes before the extents. A volume spread over several disks is judged
    // by its first extent, and one without extents gets the largest number, meant to match no
    // disk.
    const std::uint32_t disk = best->partition         ? best->partition->disk
                               : best->extents.empty() ? ~0u
                                                       : best->extents.front().disk;
    for (const DiskDescription& d : machine_.disks) {
        if (d.number == disk) return d.logical_sector;
    }
    return 512;
}

Result<void> EmulatedVolumes::path_names(const std::string& volume_name, std::span<char16_t> names,
                                         std::uint32_t& return_length) {
    if (volume_name.empty() || !is_separator(volume_name.back()))
        return fail(error(win32::ERROR_INVALID_NAME));
    auto guid = device_guid(std::string_view(volume_name).substr(0, volume_name.size() - 1));
    if (!guid) return fail(error(win32::ERROR_INVALID_NAME));
    const VolumeDescription* v = by_guid(*guid);
    if (!v) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    // Each name ends in a zero and one more zero closes the list. The single mount point "/mnt/a"
    // is reported as "/mnt/a/", 7 units, and makes a list of 9; a volume without mount points
    // gives just the closing zero.
    std::u16string list;
    for (const std::string& m : v->mount_points) {
        list += vdisk::utf16_from_utf8(reported_mount_point(m));
        list += u'\0';
    }
    list += u'\0';
    // Set before the size check, so a caller that gets ERROR_MORE_DATA knows how many units to
    // bring next time.
    return_length = static_cast<std::uint32_t>(list.size());
    if (names.size() < list.size()) return fail(error(win32::ERROR_MORE_DATA));
    std::ranges::copy(list, names.begin());
    return {};
}

// --- devices

Result<std::vector<VolumeExtentDescription>> EmulatedVolumes::extents_of(
    const VolumeDescription& v) {
    // Described extents are taken as they are. A volume given by its partition is looked up in the
    // disk's table at each call, so a changed table shows at the next open, but not on handles
    // that are already open.
    if (!v.partition) return v.extents;
    // The volume is what the disk's own table says its partition is.
    auto disk = disks_.open(v.partition->disk, 0, share_read_write, sys::OPEN_EXISTING, 0);
    if (!disk) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    auto layout = disks_.control(*disk, sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 1u << 20);
    // Closed before the answer is looked at, so the disk handle is given back on failure too.
    disks_.close(*disk);
    if (!layout) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    auto extent = partition_in_layout(layout->output, v.partition->disk, v.partition->number);
    if (!extent) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    return std::vector<VolumeExtentDescription>{*extent};
}

// Checks go from the volume itself to the request and then to the other handles; the handle is
// entered last, so a refused open leaves nothing behind.
Result<sys::Handle> EmulatedVolumes::open(const std::string& guid, std::uint32_t access,
                                          std::uint32_t share, std::uint32_t disposition,
                                          std::uint32_t flags) {
    std::size_t index = 0;
    const VolumeDescription* v = by_guid(guid, &index);
    if (!v) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    if (v->open_error) return fail(error(*v->open_error));
    // The device already exists, so a request to create it can only fail.
    if (disposition == sys::CREATE_NEW) return fail(error(win32::ERROR_FILE_EXISTS));
    if (disposition != sys::OPEN_EXISTING && disposition != sys::OPEN_ALWAYS)
        return fail(error(win32::ERROR_INVALID_PARAMETER));

    OpenVolume o;
    o.volume = index;
    o.can_read = (access & read_rights) != 0;
    o.can_write = (access & write_rights) != 0;
    o.share = share;
    o.unbuffered = (flags & sys::FILE_FLAG_NO_BUFFERING) != 0;
    // Without an administrator's rights a volume still opens for queries, that is with neither
    // read nor write access.
    if ((o.can_read || o.can_write) && machine_.elevation == Elevation::NotElevated)
        return fail(error(win32::ERROR_ACCESS_DENIED));

    // Held from here while the disks are asked for the partition table. The mutex is not
    // recursive, so nothing called on `disks_` may call back into a method that takes it.
    std::lock_guard lock(mutex_);
    auto extents = extents_of(*v);
    if (!extents) return fail(extents.error());
    o.extents = std::move(*extents);
    for (const VolumeExtentDescription& e : o.extents)
        o.size += e.length;
    for (const DiskDescription& d : machine_.disks) {
        if (d.number == o.extents.front().disk) o.sector = d.logical_sector;
    }
    // A locked volume admits no one else to its data.
    const VolumeState& state = state_[index];
    // This holds for the locking program too: a second handle with data access is refused even to
    // the one that holds the lock.
    if ((o.can_read || o.can_write) && state.locked_by != sys::invalid_handle)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    for (const auto& [h, other] : open_) {
        if (other.volume != index) continue;
        // Sharing is checked both ways. The new access must be allowed by each handle already open
        // on the volume, and the new share mode must allow what those handles can do: with a
        // writer open, a newcomer that shares for reading only is refused.
        const bool refused_by_other = (o.can_read && !(other.share & sys::FILE_SHARE_READ)) ||
                                      (o.can_write && !(other.share & sys::FILE_SHARE_WRITE));
        const bool refused_by_new = (other.can_read && !(share & sys::FILE_SHARE_READ)) ||
                                    (other.can_write && !(share & sys::FILE_SHARE_WRITE));
        if (refused_by_other || refused_by_new) return fail(error(win32::ERROR_SHARING_VIOLATION));
    }
    const sys::Handle h = next_handle_.fetch_add(4);
    open_[h] = std::move(o);
    return h;
}

// Takes handles of searches as well as of volumes; one counter numbers both, so a handle is in one
// of the two maps at most. Unknown handles are ignored.
void EmulatedVolumes::close(sys::Handle h) {
    std::lock_guard lock(mutex_);
    finds_.erase(h);
    auto it = open_.find(h);
    if (it == open_.end()) return;
    VolumeState& state = state_[it->second.volume];
    // Closing the handle that locked the volume unlocks it, and the file system comes back.
    if (state.locked_by == h) state.locked_by = sys::invalid_handle;
    if (state.dismounted_by == h) state.dismounted_by = sys::invalid_handle;
    open_.erase(it);
}

// The caller must hold the mutex. The pointer goes into the map and stays good while other handles
// come and go, until this one is closed.
Result<EmulatedVolumes::OpenVolume*> EmulatedVolumes::find(sys::Handle h) {
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return &it->second;
}

// Whole sectors at sector offsets; an unbuffered handle also needs a sector-aligned buffer.
Result<void> EmulatedVolumes::check_transfer(const OpenVolume& v, std::uint64_t offset,
                                             std::size_t length, const void* buffer) const {
    // With sectors of 512 bytes, 512 bytes at 1024 pass and 512 bytes at 100 do not; a length of 0
    // passes. The upper limit keeps the count within the 32 bits in which it is returned.
    if (offset % v.sector != 0 || length % v.sector != 0 || length > 0xFFFFFFFFu)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    if (v.unbuffered && reinterpret_cast<std::uintptr_t>(buffer) % v.sector != 0)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    return {};
}

// The caller holds the mutex. An offset at or past the end passes over every extent and succeeds
// with 0 bytes. If a later piece fails, the whole call fails and the position stays, although
// earlier pieces are already in the buffer.
Result<std::uint32_t> EmulatedVolumes::read_locked(OpenVolume& v, std::uint64_t offset,
                                                   std::span<std::byte> buffer) {
    if (!v.can_read) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (auto ok = check_transfer(v, offset, buffer.size(), buffer.data()); !ok)
        return fail(ok.error());
    // The volume's bytes are its extents one after the other; its end cuts a transfer short.
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const VolumeExtentDescription& e : v.extents) {
        const std::uint64_t at = offset + done;
        if (done == buffer.size()) break;
        if (at >= start + e.length) {
            start += e.length;
            continue;
        }
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size() - done, start + e.length - at));
        // Each piece opens its disk anew and goes through the disk's ordinary calls, so the errors
        // of opening or reading a disk become those of the volume.
        auto disk = disks_.open(e.disk, sys::GENERIC_READ, share_read_write, sys::OPEN_EXISTING, 0);
        if (!disk) return fail(disk.error());
        auto n = disks_.read_at(*disk, e.offset + (at - start), buffer.subspan(done, piece));
        disks_.close(*disk);
        if (!n) return fail(n.error());
        done += *n;
        if (*n < piece) break;  // the disk ended first
        start += e.length;
    }
    // Reads at a given offset come through here too, so they also move the position that the next
    // plain `read` starts from.
    v.position = offset + done;
    return static_cast<std::uint32_t>(done);
}

Result<std::uint32_t> EmulatedVolumes::write_locked(sys::Handle h, OpenVolume& v,
                                                    std::uint64_t offset,
                                                    std::span<const std::byte> data) {
    if (!v.can_write) return fail(error(win32::ERROR_ACCESS_DENIED));
    // A mounted file system owns its volume's sectors until the volume is locked or dismounted.
    const VolumeState& state = state_[v.volume];
    // The lock must be this very handle's, while a dismount by any handle opens the way. A volume
    // without a file system has no such owner and takes writes at once. This is decided before
    // alignment, so a misaligned write to a mounted volume reports denied access.
    if (machine_.volumes[v.volume].file_system && state.locked_by != h &&
        state.dismounted_by == sys::invalid_handle)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    if (auto ok = check_transfer(v, offset, data.size(), data.data()); !ok) return fail(ok.error());
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const VolumeExtentDescription& e : v.extents) {
        const std::uint64_t at = offset + done;
        if (done == data.size()) break;
        if (at >= start + e.length) {
            start += e.length;
            continue;
        }
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(data.size() - done, start + e.length - at));
        auto disk =
            disks_.open(e.disk, sys::GENERIC_WRITE, share_read_write, sys::OPEN_EXISTING, 0);
        if (!disk) return fail(disk.error());
        auto n = disks_.write_at(*disk, e.offset + (at - start), data.subspan(done, piece));
        disks_.close(*disk);
        if (!n) return fail(n.error());
        // Pieces already written stay on their disks if a later one fails; the call then reports
        // just the error and leaves the position where it was.
        done += *n;
        if (*n < piece) break;
        start += e.length;
    }
    v.position = offset + done;
    return static_cast<std::uint32_t>(done);
}

Result<std::uint32_t> EmulatedVolumes::read(sys::Handle h, std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    // Starts at the handle's position, which `read_locked` moves on by the bytes it read.
    return read_locked(**v, (*v)->position, buffer);
}

Result<std::uint32_t> EmulatedVolumes::write(sys::Handle h, std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    return write_locked(h, **v, (*v)->position, data);
}

Result<std::uint32_t> EmulatedVolumes::read_at(sys::Handle h, std::uint64_t offset,
                                               std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    return read_locked(**v, offset, buffer);
}

Result<std::uint32_t> EmulatedVolumes::write_at(sys::Handle h, std::uint64_t offset,
                                                std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    return write_locked(h, **v, offset, data);
}

Result<std::int64_t> EmulatedVolumes::seek(sys::Handle h, std::int64_t distance,
                                           sys::SeekFrom from) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    // The volume's size is needed for seeking from the end. A refused target leaves the position
    // untouched, and sector alignment is checked at the next transfer.
    auto target = seek_position((*v)->position, (*v)->size, distance, from);
    if (!target) return fail(target.error());
    (*v)->position = *target;
    return static_cast<std::int64_t>(*target);
}

Result<void> EmulatedVolumes::flush(sys::Handle h) {
    std::lock_guard lock(mutex_);
    auto v = find(h);
    if (!v) return fail(v.error());
    // Writes go straight to the disks and nothing is held back here, so a flush has only its
    // access right to check.
    if (!(*v)->can_write) return fail(error(win32::ERROR_ACCESS_DENIED));
    return {};
}

// Called by `control` with the mutex held. A declared error comes before anything else, and
// locking again through the same handle succeeds without a change.
Result<sys::IoControlReply> EmulatedVolumes::lock(sys::Handle h, const OpenVolume& v) {
    const VolumeDescription& volume = machine_.volumes[v.volume];
    if (volume.lock_error) return fail(error(*volume.lock_error));
    VolumeState& state = state_[v.volume];
    if (state.locked_by == h) return sys::IoControlReply{};
    if (state.locked_by != sys::invalid_handle) return fail(error(win32::ERROR_ACCESS_DENIED));
    // Anyone else using the volume's data keeps it from locking.
    for (const auto& [other, o] : open_) {
        // Handles opened for queries only do not stand in the way, nor does the one asking.
        if (other != h && o.volume == v.volume && (o.can_read || o.can_write))
            return fail(error(win32::ERROR_ACCESS_DENIED));
    }
    state.locked_by = h;
    return sys::IoControlReply{};
}

Result<sys::IoControlReply> EmulatedVolumes::control(sys::Handle h, std::uint32_t code,
                                                     std::span<const std::byte> input,
                                                     std::uint32_t output_capacity) {
    std::lock_guard lock_guard(mutex_);
    auto found = find(h);
    if (!found) return fail(found.error());
    const OpenVolume& v = **found;
    // A Windows control code carries the access it needs in its own bits, so this check works for
    // unknown codes too and comes before they are turned away.
    const std::uint32_t required = sys::required_access(code);
    if (((required & sys::FILE_READ_ACCESS) && !v.can_read) ||
        ((required & sys::FILE_WRITE_ACCESS) && !v.can_write))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    VolumeState& state = state_[v.volume];

    switch (code) {
        case sys::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
            namespace vde = sys::volume_disk_extents;
            namespace de = sys::disk_extent;
            // The smallest buffer must hold the header and one record, even when fewer bytes would
            // be filled.
            if (output_capacity < vde::minimum_size)
                return fail(error(win32::ERROR_INVALID_PARAMETER));
            std::vector<std::byte> answer(vde::header_size + v.extents.size() * de::size);
            bytes::store_le<std::uint32_t>(answer.data() + vde::count,
                                           static_cast<std::uint32_t>(v.extents.size()));
            for (std::size_t i = 0; i < v.extents.size(); ++i) {
                std::byte* record = answer.data() + vde::header_size + i * de::size;
                bytes::store_le<std::uint32_t>(record + de::disk_number, v.extents[i].disk);
                bytes::store_le<std::uint64_t>(record + de::starting_offset, v.extents[i].offset);
                bytes::store_le<std::uint64_t>(record + de::extent_length, v.extents[i].length);
            }
            // Too small for every record: the count and the first record, and "more data".
            if (output_capacity < answer.size()) {
                // The count in the header is left as it was: with two extents and room for one,
                // the caller reads "two", gets the first record and can work out the size it
                // needs.
                answer.resize(vde::minimum_size);
                return sys::IoControlReply{std::move(answer), true};
            }
            return sys::IoControlReply{std::move(answer), false};
        }
        case sys::IOCTL_DISK_GET_LENGTH_INFO: {
            if (output_capacity < sys::length_information_size)
                return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
            std::vector<std::byte> answer(sys::length_information_size);
            // The sum of the extent lengths taken at open, the same size that `seek` uses.
            bytes::store_le<std::uint64_t>(answer.data(), v.size);
            return sys::IoControlReply{std::move(answer), false};
        }
        case sys::FSCTL_GET_VOLUME_BITMAP:
            // The mounted file system answers from its own bitmap; a volume the machine holds
            // no bytes for has none to answer from.
            if (v.extents.empty()) return fail(error(win32::ERROR_INVALID_FUNCTION));
            // The bitmap is built from the volume's bytes as they are now, read through the driver
            // and so without the handle's sector rules.
            return volume_bitmap_answer(bytes_of(v.extents), input, output_capacity);
        case sys::FSCTL_LOCK_VOLUME:
            return lock(h, v);
        case sys::FSCTL_UNLOCK_VOLUME:
            // Only the handle that locked the volume can unlock it. A dismount made meanwhile
            // stays in force after this.
            if (state.locked_by != h) return fail(error(ERROR_NOT_LOCKED));
            state.locked_by = sys::invalid_handle;
            return sys::IoControlReply{};
        case sys::FSCTL_DISMOUNT_VOLUME: {
            const VolumeDescription& volume = machine_.volumes[v.volume];
            if (volume.dismount_error) return fail(error(*volume.dismount_error));
            // No lock is needed to dismount, but a lock held by another handle prevents it.
            if (state.locked_by != sys::invalid_handle && state.locked_by != h)
                return fail(error(win32::ERROR_ACCESS_DENIED));
            // The latest handle to dismount is the one remembered, and the file system returns
            // when that one closes.
            state.dismounted_by = h;
            return sys::IoControlReply{};
        }
        default:
            break;
    }
    return fail(error(win32::ERROR_INVALID_FUNCTION));
}

}  // namespace kd::emulated
