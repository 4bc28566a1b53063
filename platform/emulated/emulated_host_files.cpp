// Positioned transfers, path queries, folders and GUIDs of the emulated machine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/error_texts.h"
#include "platform/emulated/unbuffered_io.h"

namespace kd::emulated {
namespace {

// Carries out file, folder and device-control calls on Linux files and answers with Windows error
// codes. Transfers and controls are routed by handle: disks, volumes, shadow copies and snapshot
// files get the first claim, and what remains is looked up among the open files. Calls that take a
// path first turn it into a native one through machine_path, then make the POSIX call and
// translate errno. Renames and file deletions also consult the table of open handles, which mutex_
// guards, so that an entry in use is refused as Windows would refuse it.
Error errno_error(int err) {
    return win32_error(win32_from_errno(err));
}

// Windows tells a missing folder from a missing file.
Error missing_path_error(const std::string& native) {
    // With "/m/docs" absent, "/m/docs/a.txt" gives ERROR_PATH_NOT_FOUND; with the folder present
    // it gives ERROR_FILE_NOT_FOUND. A bare "a.txt" has an empty parent and counts as a missing
    // file. The error_code overload keeps a failed check from throwing, and such a parent counts
    // as missing.
    auto parent = std::filesystem::path(native).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
        return win32_error(win32::ERROR_PATH_NOT_FOUND);
    return win32_error(win32::ERROR_FILE_NOT_FOUND);
}

// Expects `st` from lstat: stat would follow a link and the reparse branch would never be taken.
std::uint32_t attributes_of(const std::string& native, const struct stat& st) {
    std::uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        // A symbolic link is a reparse point; it is a directory link when its target is one.
        attributes |= sys::FILE_ATTRIBUTE_REPARSE_POINT;
        // Following the link needs a second stat. A dangling link fails it and keeps the reparse
        // attribute alone.
        struct stat target {};
        if (::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            attributes |= sys::FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= sys::FILE_ATTRIBUTE_DIRECTORY;
    }
    // FILE_ATTRIBUTE_NORMAL stands alone, so it is given when no other attribute was set.
    return attributes == 0 ? sys::FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

bool refused_file_name(std::string_view path) {
    // Either separator ends a folder part. A path ending in one has an empty last component and is
    // not refused here, while a bare "C:" is taken whole and refused for its colon.
    const std::size_t at = path.find_last_of("\\/");
    const std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // accented names would pass for control characters.
        if (static_cast<unsigned char>(c) < 32 ||
            std::string_view("\"*:<>?|").find(c) != std::string_view::npos)
            return true;
    }
    if (name.back() == '.' || name.back() == ' ') return true;
    // Cut at the first dot, not the last: "NUL.tar.gz" leaves "nul" and is refused.
    std::string base(name.substr(0, name.find('.')));
    for (char& c : base)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    // The size test comes first so that base[3] exists. "com1" to "com9" are refused; "com0" and
    // "com10" pass.
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
           base[3] >= '1' && base[3] <= '9';
}

Result<std::uint32_t> EmulatedHost::read_file_at(sys::Handle h, std::uint64_t offset,
                                                 std::span<std::byte> buffer) {
    if (disks_.owns(h)) return disks_.read_at(h, offset, buffer);
    if (EmulatedVolumes::owns(h)) return volumes_.read_at(h, offset, buffer);
    if (EmulatedShadowCopies::owns(h)) return shadow_copies_.read_at(h, offset, buffer);
    if (SnapshotFiles::owns(h)) return snapshot_files_.read_at(h, offset, buffer);
    auto f = find(h);
    if (!f) return fail(f.error());
    if (!f->reads()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    // A larger offset would turn negative in the cast to off_t below.
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    if (f->unbuffered()) {
        // Alignment is judged on the size the caller asked for, before file_transfer may shorten
        // it.
        if (auto ok = check_unbuffered_transfer(f->sector, offset, buffer.size(), buffer.data());
            !ok)
            return fail(ok.error());
    }
    // The count is returned in 32 bits, so a larger buffer is filled only up to 0xFFFFFFFF bytes.
    auto allowed =
        file_transfer(*f, ReadTransfer, offset, std::min<std::size_t>(buffer.size(), 0xFFFFFFFFu));
    if (!allowed) return fail(allowed.error());
    const std::size_t count = *allowed;
    // Repeats only after an interrupting signal. A short read is returned as it is, and 0 is a
    // success, not an error.
    for (;;) {
        ssize_t n = pread_direct(f->fd, buffer.data(), count, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::uint32_t>(n);
        if (errno != EINTR) return fail(errno_error(errno));
    }
}

Result<std::uint32_t> EmulatedHost::write_file_at(sys::Handle h, std::uint64_t offset,
                                                  std::span<const std::byte> data) {
    if (disks_.owns(h)) return disks_.write_at(h, offset, data);
    if (EmulatedVolumes::owns(h)) return volumes_.write_at(h, offset, data);
    // Shadow copies and the files on them are read-only, so these handles are refused before the
    // lookup among ordinary files.
    if (EmulatedShadowCopies::owns(h) || SnapshotFiles::owns(h))
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    auto f = find(h);
    if (!f) return fail(f.error());
    if (!f->writes()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    // The end of the transfer must fit a signed 64-bit offset: for 4096 bytes the last accepted
    // offset is INT64_MAX - 4096. Subtracting from the limit avoids the wrap that offset + size
    // could suffer.
    if (offset >
        static_cast<std::uint64_t>(INT64_MAX) - std::min<std::size_t>(data.size(), 0xFFFFFFFFu))
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    if (f->unbuffered()) {
        if (auto ok = check_unbuffered_transfer(f->sector, offset, data.size(), data.data()); !ok)
            return fail(ok.error());
    }
    auto allowed =
        file_transfer(*f, WriteTransfer, offset, std::min<std::size_t>(data.size(), 0xFFFFFFFFu));
    if (!allowed) return fail(allowed.error());
    const std::size_t count = *allowed;
    // A dropped write reports the full allowed count, just as a stored one does, so the caller
    // cannot tell them apart from the result.
    if (drops_write(*f, offset, count)) return static_cast<std::uint32_t>(count);
    std::size_t done = 0;
    // Unlike the read, a short write is continued from where it stopped. An error after some bytes
    // went through returns the error without their count.
    while (done < count) {
        ssize_t n = pwrite_direct(f->fd, data.data() + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(done);
}

Result<sys::IoControlReply> EmulatedHost::device_io_control(sys::Handle h, std::uint32_t code,
                                                            std::span<const std::byte> input,
                                                            std::uint32_t output_capacity) {
    // Standard handles are turned away before any lookup, since no control code applies to them
    // here.
    if (std_fd(h) >= 0) return fail(win32_error(win32::ERROR_INVALID_FUNCTION));
    if (disks_.owns(h)) return disks_.control(h, code, input, output_capacity);
    if (EmulatedVolumes::owns(h)) return volumes_.control(h, code, input, output_capacity);
    if (EmulatedShadowCopies::owns(h)) return shadow_copies_.control(h, code, input, output_capacity);
    if (SnapshotFiles::owns(h)) return snapshot_files_.control(h, code, input, output_capacity);
    // Unlike the positioned transfers, which use find, a control needs the file reached, so a
    // network outage can fail it here.
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    // File-system control codes carry the device type FILE_DEVICE_FILE_SYSTEM (9).
    if ((code >> 16) == 0x9) return file_system_control(*f, code, input, output_capacity);
    return fail(win32_error(win32::ERROR_INVALID_FUNCTION));
}

Result<sys::FileAttributeData> EmulatedHost::file_attribute_data(const std::string& path) {
    auto reached = machine_path(path, PathUse::Metadata);
    if (!reached) return fail(reached.error());
    const std::string& native = *reached;
    struct stat st {};
    // lstat describes a link itself, so a dangling link still answers with its attributes and tag.
    if (::lstat(native.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(missing_path_error(native));
        return fail(errno_error(errno));
    }
    return sys::FileAttributeData{
        attributes_of(native, st),
        S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
        S_ISLNK(st.st_mode) ? reparse_tag_of(native) : 0};
}

Result<void> EmulatedHost::create_directory(const std::string& path) {
    // The name is judged before the path is resolved, so a bad name gets ERROR_INVALID_NAME even
    // on a drive or host that could not be reached.
    if (refused_file_name(path)) return fail(win32_error(win32::ERROR_INVALID_NAME));
    auto reached = machine_path(path, PathUse::Contents);
    if (!reached) return fail(reached.error());
    const std::string& native = *reached;
    if (::mkdir(native.c_str(), 0755) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return fail(win32_error(win32::ERROR_ALREADY_EXISTS));
    // mkdir makes one level only, so ENOENT means that a parent folder is missing.
    if (err == ENOENT) return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
    return fail(errno_error(err));
}

// Returns nothing when the entry is free or cannot be examined; callers report a missing source
// themselves. Takes mutex_, which is not recursive, so it must not be called with that lock held.
std::optional<std::uint32_t> EmulatedHost::held_open(const std::string& native) {
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return std::nullopt;
    // The slash keeps "/m/docs" from matching an open "/m/docs2/a.txt".
    const std::string inside = native + "/";
    std::lock_guard lock(mutex_);
    for (const auto& [handle, open] : files_) {
        if (S_ISDIR(st.st_mode)) {
            // A folder with an open file below it cannot be renamed or removed.
            if (open.path.starts_with(inside)) return win32::ERROR_ACCESS_DENIED;
            continue;
        }
        // Compares identity, not names, so a handle opened through another hard link counts too.
        // One handle without FILE_SHARE_DELETE is enough to refuse.
        if (open.device == st.st_dev && open.inode == st.st_ino &&
            !(open.share & sys::FILE_SHARE_DELETE))
            return win32::ERROR_SHARING_VIOLATION;
    }
    return std::nullopt;
}

Result<void> EmulatedHost::move_file(const std::string& from, const std::string& to) {
    if (refused_file_name(to)) return fail(win32_error(win32::ERROR_INVALID_NAME));
    auto source = machine_path(from, PathUse::Contents);
    if (!source) return fail(source.error());
    auto target = machine_path(to, PathUse::Contents);
    if (!target) return fail(target.error());
    struct stat st {};
    // Settles a missing source first, so that ENOENT from the rename below can be read as a
    // missing target folder.
    if (::lstat(source->c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(missing_path_error(*source));
        return fail(errno_error(errno));
    }
    if (auto held = held_open(*source)) return fail(win32_error(*held));
    // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced.
    if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int err = errno;
    if (err == EEXIST) return fail(win32_error(win32::ERROR_ALREADY_EXISTS));
    // A move between file systems is refused, not turned into a copy and delete.
    if (err == EXDEV) return fail(win32_error(win32::ERROR_NOT_SAME_DEVICE));
    if (err == ENOENT) return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
    return fail(errno_error(err));
}

Result<void> EmulatedHost::replace_file(const std::string& from, const std::string& to) {
    if (refused_file_name(to)) return fail(win32_error(win32::ERROR_INVALID_NAME));
    auto source = machine_path(from, PathUse::Contents);
    if (!source) return fail(source.error());
    auto target = machine_path(to, PathUse::Contents);
    if (!target) return fail(target.error());
    struct stat st {};
    if (::lstat(source->c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(missing_path_error(*source));
        return fail(errno_error(errno));
    }
    if (auto held = held_open(*source)) return fail(win32_error(*held));
    // A missing target is no error: the checks are skipped and the rename simply creates the name.
    // From here `st` describes the target, no longer the source.
    if (::lstat(target->c_str(), &st) == 0) {
        // Windows replaces files only: a folder there is refused.
        if (S_ISDIR(st.st_mode)) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
        if (auto held = held_open(*target)) return fail(win32_error(*held));
    }
    // Plain rename, unlike the one in move_file, puts the source in the target's place in one
    // step, so the name is never absent in between.
    if (::rename(source->c_str(), target->c_str()) == 0) return {};
    const int err = errno;
    if (err == EXDEV) return fail(win32_error(win32::ERROR_NOT_SAME_DEVICE));
    if (err == ENOENT) return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
    return fail(errno_error(err));
}

Result<void> EmulatedHost::delete_file(const std::string& path) {
    auto reached = machine_path(path, PathUse::Contents);
    if (!reached) return fail(reached.error());
    struct stat st {};
    if (::lstat(reached->c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(missing_path_error(*reached));
        return fail(errno_error(errno));
    }
    // Because of lstat, a link to a folder is not taken for a folder: unlink removes the link and
    // leaves its target alone.
    if (S_ISDIR(st.st_mode)) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    if (auto held = held_open(*reached)) return fail(win32_error(*held));
    if (::unlink(reached->c_str()) != 0) return fail(errno_error(errno));
    return {};
}

Result<void> EmulatedHost::remove_directory(const std::string& path) {
    auto reached = machine_path(path, PathUse::Contents);
    if (!reached) return fail(reached.error());
    // No held_open check here: a folder that still has entries makes rmdir fail by itself.
    if (::rmdir(reached->c_str()) == 0) return {};
    const int err = errno;
    // POSIX lets rmdir report a folder with entries by either code.
    if (err == ENOTEMPTY || err == EEXIST) return fail(win32_error(win32::ERROR_DIR_NOT_EMPTY));
    if (err == ENOENT) return fail(missing_path_error(*reached));
    if (err == ENOTDIR) return fail(win32_error(win32::ERROR_DIRECTORY));
    return fail(errno_error(err));
}

Result<std::vector<sys::FindData>> EmulatedHost::list_directory(const std::string& folder) {
    auto reached = machine_path(folder, PathUse::Contents);
    if (!reached) return fail(reached.error());
    const std::string& native = *reached;
    DIR* dir = ::opendir(native.c_str());
    if (!dir) {
        const int err = errno;
        // The missing thing is itself a folder, so the answer is ERROR_PATH_NOT_FOUND whether or
        // not its parent exists.
        if (err == ENOENT) return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
        return fail(errno_error(err));
    }
    std::vector<sys::FindData> entries;
    while (const dirent* e = ::readdir(dir)) {
        // Copied because the next readdir may overwrite the entry.
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = native + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;  // vanished meanwhile
        entries.push_back(
            sys::FindData{name, attributes_of(full, st),
                          S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
                          S_ISLNK(st.st_mode) ? reparse_tag_of(full) : 0});
    }
    ::closedir(dir);
    // In readdir's order, unsorted; an empty folder gives an empty list, not an error.
    return entries;
}

Result<sys::Guid> EmulatedHost::co_create_guid() {
    // A random (version 4) GUID, as CoCreateGuid makes.
    static std::mutex guid_mutex;
    // One device serves all threads, and drawing from it is not thread-safe, hence the lock.
    static std::random_device device;
    std::lock_guard lock(guid_mutex);
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        // Each 32-bit draw fills four bytes, lowest first, so four draws make the sixteen.
        const std::uint32_t r = device();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    sys::Guid g;
    // Assembled little-endian: bytes 78 56 34 12 give 0x12345678. Widening before the shift keeps
    // the top byte out of an int's sign bit.
    g.data1 = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
              static_cast<std::uint32_t>(bytes[2]) << 16 |
              static_cast<std::uint32_t>(bytes[3]) << 24;
    g.data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
    // The top four bits hold the version: 0xABCD becomes 0x4BCD.
    g.data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i)
        g.data4[i] = bytes[8 + i];
    // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF, and the result lies between
    // 0x80 and 0xBF.
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace kd::emulated
