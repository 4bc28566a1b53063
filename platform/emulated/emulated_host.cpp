/*
 * Answers Windows-style file, console, time and identity calls on Linux, using a machine
 * description and the native file system. create_file picks a backend from the form of the path;
 * later calls ask the backends in turn whether they own the handle, and what none owns is a native
 * descriptor kept in files_. Reads and writes on those pass access, alignment and fault checks
 * before any bytes move. mutex_ guards files_, and lookups hand out copies so that transfers run
 * without the lock. Native errno values are turned into Win32 codes before they reach the caller.
 */
#include "platform/emulated/emulated_host.h"

#include <chrono>
#include "platform/emulated/unbuffered_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/emulated/encryptable_volumes.h"
#include "platform/emulated/error_texts.h"

namespace kd::emulated {
namespace {

// The standard handles have fixed values and are not entered in files_; std_fd maps them to
// descriptors 0, 1 and 2.
constexpr sys::Handle stdin_handle = 0x10;
constexpr sys::Handle stdout_handle = 0x14;
constexpr sys::Handle stderr_handle = 0x18;

Error errno_error(int err) {
    return win32_error(win32_from_errno(err));
}

// struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Weekdays
// start at Sunday = 0 on both sides. Nanoseconds are cut, not rounded: 999999999 gives 999 ms.
sys::SystemTime to_system_time(const struct tm& t, long nanos) {
    sys::SystemTime s;
    s.year = static_cast<std::uint16_t>(t.tm_year + 1900);
    s.month = static_cast<std::uint16_t>(t.tm_mon + 1);
    s.day_of_week = static_cast<std::uint16_t>(t.tm_wday);
    s.day = static_cast<std::uint16_t>(t.tm_mday);
    s.hour = static_cast<std::uint16_t>(t.tm_hour);
    s.minute = static_cast<std::uint16_t>(t.tm_min);
    s.second = static_cast<std::uint16_t>(t.tm_sec);
    s.milliseconds = static_cast<std::uint16_t>(nanos / 1000000);
    return s;
}

// FILETIME: 100 ns units since 1601-01-01.
std::int64_t to_filetime(const struct timespec& ts) {
    constexpr std::int64_t epoch_difference = 11644473600LL;  // seconds 1601 -> 1970
    // Second 0 of 1970 with 250 ns gives 116444736000000002; the odd 50 ns are dropped.
    return (static_cast<std::int64_t>(ts.tv_sec) + epoch_difference) * 10000000LL +
           ts.tv_nsec / 100;
}

}  // namespace

// Only separators change, so `a\b.txt` becomes `a/b.txt`; a drive letter would stay as it is.
std::string native_path(const std::string& path) {
    std::string p = path;
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

// Shared by all hosts in the process, so a handle left over from one host does not match a file
// opened by a later one.
std::atomic<sys::Handle> EmulatedHost::next_handle_{EmulatedHost::first_file_handle};

// The parameter has been moved from once description_ is built, so wmi_ reads the member instead.
// That needs description_ to be declared before wmi_ in the class.
EmulatedHost::EmulatedHost(MachineDescription description)
    : description_(std::move(description)),
      wmi_(std::set<std::string>(description_.missing_wmi_namespaces.begin(),
                                 description_.missing_wmi_namespaces.end())) {
    add_encryptable_volumes(wmi_, description_.volumes);
    // Hands over the same object that create_file opens shadow devices from; the destructor takes
    // the pointer back.
    wmi_.serve_shadow_copies(&shadow_copies_);
}

// Withdraws the pointer to shadow_copies_ before the members are destroyed, then closes every
// descriptor whose handle was still open.
EmulatedHost::~EmulatedHost() {
    wmi_.serve_shadow_copies(nullptr);
    std::lock_guard lock(mutex_);
    for (auto& [h, f] : files_)
        ::close(f.fd);
}

std::string EmulatedHost::error_text(std::uint32_t hresult) {
    return system_error_text(hresult);
}

// An unknown elevation is an error, not false, so callers have to handle three outcomes.
Result<bool> EmulatedHost::token_elevated() {
    switch (description_.elevation) {
        case Elevation::Elevated:
            return true;
        case Elevation::NotElevated:
            return false;
        case Elevation::Unknown:
            break;
    }
    return fail(win32_error(win32::ERROR_ACCESS_DENIED));
}

// A path in the description wins; otherwise the link to the running program is read.
Result<std::string> EmulatedHost::executable_path() {
    if (description_.executable_path) return description_.executable_path->string();
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(errno_error(ec.value()));
    return p.string();
}

// Works on the text alone after adding the current folder, so the file need not exist and links
// are not followed. In /work, `a\..\b.txt` gives /work/b.txt.
Result<std::string> EmulatedHost::full_path_name(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(native_path(path), ec);
    if (ec) return fail(errno_error(ec.value()));
    return absolute.lexically_normal().string();
}

std::uint32_t EmulatedHost::process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

Result<std::string> EmulatedHost::computer_name() {
    return description_.computer_name;
}

Result<std::string> EmulatedHost::user_name() {
    return description_.user_name;
}

// gmtime_r fills a local struct, so threads do not share the static buffer that gmtime uses. The
// same holds for localtime_r in local_time.
sys::SystemTime EmulatedHost::system_time() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t {};
    gmtime_r(&ts.tv_sec, &t);
    return to_system_time(t, ts.tv_nsec);
}

sys::SystemTime EmulatedHost::local_time() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t {};
    localtime_r(&ts.tv_sec, &t);
    return to_system_time(t, ts.tv_nsec);
}

std::optional<std::string> EmulatedHost::environment(std::string_view name) {
    // The machine's own variables; names are compared without regard to case, as on Windows.
    if (std::ranges::equal(name, std::string_view("SystemDrive"), [](char a, char b) {
            // tolower is undefined for negative values, which a plain char can hold, hence the
            // casts.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        }))
        return description_.system_drive;
    // A string_view need not end in a null character, as getenv requires, so the name is copied.
    // Names other than SystemDrive are matched with case, and a variable set to nothing returns an
    // empty string, not nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void EmulatedHost::sleep_ms(std::uint32_t ms) {
    clock_.sleep_ms(ms);
}

std::optional<std::string> EmulatedHost::injected_fault() {
    return description_.inject_fault;
}

// The kernel's thread id, which equals process_id only in the main thread.
std::uint32_t EmulatedHost::current_thread_id() {
    return static_cast<std::uint32_t>(::gettid());
}

Result<void> EmulatedHost::cancel_synchronous_io(std::uint32_t thread_id) {
    return cancel_network_wait(thread_id);
}

// Tries the device forms of the path first, then treats it as a plain file: map the disposition,
// resolve the path, ask the fault rules, check sharing, open, and record the handle. Everything
// that can refuse without touching the file comes before the open, since the open itself may
// create or truncate.
Result<sys::Handle> EmulatedHost::create_file(const std::string& path, std::uint32_t access,
                                              std::uint32_t share, std::uint32_t disposition,
                                              std::uint32_t flags) {
    if (auto disk = EmulatedDisks::drive_number(path))
        return disks_.open(*disk, access, share, disposition, flags);
    if (auto volume = EmulatedVolumes::device_guid(path))
        return volumes_.open(*volume, access, share, disposition, flags);
    if (auto below = SnapshotFiles::split(path)) {
        // The shadow copy must exist before a path below it is looked up; an unknown one counts as
        // a missing path.
        if (!shadow_copies_.has_device(below->first))
            return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
        return snapshot_files_.open(below->first, below->second, access, disposition, flags);
    }
    if (auto shadow = EmulatedShadowCopies::device_number(path)) {
        // A shadow copy device can be opened but not created or truncated through this call.
        if (disposition != sys::OPEN_EXISTING) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
        return shadow_copies_.open(*shadow, access, flags);
    }
    const bool want_read = OpenFile::reads_data(access);
    const bool want_write = OpenFile::writes_data(access);
    // The other two dispositions cannot create a file, so only those that might put a new name on
    // disk are checked.
    if (disposition != sys::OPEN_EXISTING && disposition != sys::TRUNCATE_EXISTING &&
        refused_file_name(path))
        return fail(win32_error(win32::ERROR_INVALID_NAME));
    // Keeps the descriptor from leaking into programs started with exec.
    int oflags = O_CLOEXEC;
    // Access to metadata alone also ends up as O_RDONLY, because the native open has no mode
    // without data access.
    oflags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
        case sys::CREATE_NEW:
            // O_EXCL makes the existence test and the creation one step, so an existing file fails
            // the open.
            oflags |= O_CREAT | O_EXCL;
            break;
        case sys::CREATE_ALWAYS:
            oflags |= O_CREAT | O_TRUNC;
            break;
        case sys::OPEN_EXISTING:
            break;
        case sys::OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case sys::TRUNCATE_EXISTING:
            // Truncating changes data, so it is refused unless the handle asks for writing.
            if (!want_write) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
            oflags |= O_TRUNC;
            break;
        default:
            return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    }
    auto reached = machine_path(path, PathUse::Contents);
    if (!reached) return fail(reached.error());
    const std::string native = std::move(*reached);
    // The name the fault rules know the file by. It is stored with the handle, so later transfers
    // are matched against the same rules.
    std::filesystem::path identity = fault_path(native);
    const unsigned kinds = (want_read ? ReadTransfer : 0u) | (want_write ? WriteTransfer : 0u);
    if (auto reachable = faults_.open_file(identity, kinds); !reachable)
        return fail(reachable.error());
    // The sharing rules between this process's handles, checked before the open can create
    // or truncate anything.
    std::lock_guard lock(mutex_);
    // Handles without data access (metadata only) neither check nor count.
    struct stat existing {};
    // If stat fails there is no file to compare, and the open below reports the reason. The lock
    // taken above is held until the handle is in files_, so two opens cannot both pass the check
    // before either is recorded.
    if ((want_read || want_write) && ::stat(native.c_str(), &existing) == 0) {
        for (const auto& [other_handle, other] : files_) {
            // Compares device and inode, not paths, so a hard link or symbolic link to an open
            // file is held to the same rules.
            if (other.device != existing.st_dev || other.inode != existing.st_ino) continue;
            if (!other.reads() && !other.writes()) continue;
            // Sharing has to be granted both ways. With a reader open that shares only reading, a
            // new writer finds no FILE_SHARE_WRITE there and is refused, whatever it shares
            // itself.
            const bool refused_by_other = (want_read && !(other.share & sys::FILE_SHARE_READ)) ||
                                          (want_write && !(other.share & sys::FILE_SHARE_WRITE));
            const bool refused_by_new = (other.reads() && !(share & sys::FILE_SHARE_READ)) ||
                                        (other.writes() && !(share & sys::FILE_SHARE_WRITE));
            if (refused_by_other || refused_by_new)
                return fail(win32_error(win32::ERROR_SHARING_VIOLATION));
        }
    }
    // Windows opens a pipe or a device at once; a FIFO's open would wait for its other end.
    struct stat node {};
    // Waiting here would also hold mutex_ and so block every other use of files_.
    if (::stat(native.c_str(), &node) == 0 && S_ISFIFO(node.st_mode)) oflags |= O_NONBLOCK;
    const int fd = open_with_windows_flags(native.c_str(), oflags, flags, 0644);
    if (fd < 0) {
        // Saved at once, because the folder check below makes system calls that can overwrite
        // errno.
        int err = errno;
        // Windows tells a missing folder from a missing file.
        if (err == ENOENT) {
            // A bare file name has an empty parent, meaning the current folder, and keeps the
            // missing-file error.
            auto parent = std::filesystem::path(native).parent_path();
            std::error_code ec;
            if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
                return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
        }
        return fail(errno_error(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_error(err));
    }
    // Linux opens a folder for reading without complaint, so the Windows rule that this takes
    // FILE_FLAG_BACKUP_SEMANTICS is applied after the open, and the descriptor is closed again.
    if (S_ISDIR(st.st_mode) && !(flags & sys::FILE_FLAG_BACKUP_SEMANTICS)) {
        ::close(fd);
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    }
    const sys::Handle h = next_handle_.fetch_add(4);
    // Records the opening time along with the identity; both go back to faults_ on each later use
    // of the handle.
    OpenFile file{fd, native, access, flags, std::move(identity), faults_.now_us()};
    file.share = share;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.sector = volumes_.sector_size_at(native);
    // From here files_ owns the descriptor, and close_handle or the destructor closes it.
    files_[h] = std::move(file);
    return h;
}

// Returns -1 for any handle that is not a standard one. The console methods pass that value on as
// it is.
int EmulatedHost::std_fd(sys::Handle h) {
    if (h == stdin_handle) return 0;
    if (h == stdout_handle) return 1;
    if (h == stderr_handle) return 2;
    return -1;
}

// Returns a copy, so the caller can work without holding mutex_; the copy does not own the
// descriptor and must not close it. A standard handle gets an empty fault_path, which other
// methods use to recognise it.
Result<EmulatedHost::OpenFile> EmulatedHost::find(sys::Handle h) {
    if (int fd = std_fd(h); fd >= 0)
        return OpenFile{fd, {}, sys::GENERIC_READ | sys::GENERIC_WRITE, 0, {}, 0};
    std::lock_guard lock(mutex_);
    auto it = files_.find(h);
    if (it == files_.end()) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
    return it->second;
}

// find plus the fault check, for calls that move no data. Reads and writes use find and then
// file_transfer, which also weighs the offset and length.
Result<EmulatedHost::OpenFile> EmulatedHost::find_reachable(sys::Handle h) {
    auto f = find(h);
    if (!f) return fail(f.error());
    if (auto reachable = faults_.use_file(f->fault_path, f->opened_us); !reachable)
        return fail(reachable.error());
    return f;
}

// Returns how many bytes may move, which callers must use in place of the length they asked for.
Result<std::size_t> EmulatedHost::file_transfer(const OpenFile& f, TransferKind kind,
                                                std::uint64_t offset, std::size_t length) {
    if (f.fault_path.empty()) return length;  // a standard handle
    return faults_.file_transfer(f.fault_path, f.opened_us, kind, offset, length);
}

// True means the caller must report success although nothing reaches the file.
bool EmulatedHost::drops_write(const OpenFile& f, std::uint64_t offset, std::size_t length) {
    if (f.fault_path.empty()) return false;  // a standard handle
    return faults_.drops_write(FaultTarget{std::nullopt, f.fault_path}, offset, length);
}

Result<std::uint32_t> EmulatedHost::read_file(sys::Handle h, std::span<std::byte> buffer) {
    if (disks_.owns(h)) return disks_.read(h, buffer);
    if (EmulatedVolumes::owns(h)) return volumes_.read(h, buffer);
    if (EmulatedShadowCopies::owns(h)) return shadow_copies_.read(h, buffer);
    if (SnapshotFiles::owns(h)) return snapshot_files_.read(h, buffer);
    auto f = find(h);
    if (!f) return fail(f.error());
    if (!f->reads()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    // A seek by 0 only reports the position. Standard handles skip it, and a file that cannot
    // seek, such as a FIFO, returns -1 and is treated as position 0.
    const off_t at = f->fault_path.empty() ? 0 : ::lseek(f->fd, 0, SEEK_CUR);
    if (f->unbuffered()) {
        // Alignment is judged on the requested size, before the fault rules get a chance to
        // shorten it.
        if (auto ok =
                check_unbuffered_transfer(f->sector, at < 0 ? 0 : at, buffer.size(), buffer.data());
            !ok)
            return fail(ok.error());
    }
    auto allowed = file_transfer(*f, ReadTransfer, at < 0 ? 0 : at, buffer.size());
    if (!allowed) return fail(allowed.error());
    for (;;) {
        // A call interrupted by a signal is repeated. Zero bytes is a success and means the end of
        // the file.
        ssize_t n = read_direct(f->fd, buffer.data(), *allowed);
        if (n >= 0) return static_cast<std::uint32_t>(n);
        if (errno != EINTR) return fail(errno_error(errno));
    }
}

// Follows the steps of read_file, then either pretends to write or loops until the allowed bytes
// are out.
Result<std::uint32_t> EmulatedHost::write_file(sys::Handle h, std::span<const std::byte> data) {
    if (disks_.owns(h)) return disks_.write(h, data);
    if (EmulatedVolumes::owns(h)) return volumes_.write(h, data);
    if (EmulatedShadowCopies::owns(h) || SnapshotFiles::owns(h))
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    auto f = find(h);
    if (!f) return fail(f.error());
    if (!f->writes()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    const off_t at = f->fault_path.empty() ? 0 : ::lseek(f->fd, 0, SEEK_CUR);
    if (f->unbuffered()) {
        if (auto ok =
                check_unbuffered_transfer(f->sector, at < 0 ? 0 : at, data.size(), data.data());
            !ok)
            return fail(ok.error());
    }
    auto allowed = file_transfer(*f, WriteTransfer, at < 0 ? 0 : at, data.size());
    if (!allowed) return fail(allowed.error());
    // The pointer still moves on, as after a real write: a dropped 512 bytes at 4096 leaves it at
    // 4608, so the next sequential write lands where the caller expects.
    if (drops_write(*f, at < 0 ? 0 : at, *allowed)) {
        ::lseek(f->fd, static_cast<off_t>(*allowed), SEEK_CUR);
        return static_cast<std::uint32_t>(*allowed);
    }
    std::size_t done = 0;
    // One call may take fewer bytes than offered. If 1000 of 4096 go out, the next round offers
    // 3096 from data + 1000. An error in a later round is returned in place of the partial count.
    while (done < *allowed) {
        ssize_t n = write_direct(f->fd, data.data() + done, *allowed - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(done);
}

Result<std::int64_t> EmulatedHost::set_file_pointer(sys::Handle h, std::int64_t distance,
                                                    sys::SeekFrom from) {
    if (disks_.owns(h)) return disks_.seek(h, distance, from);
    if (EmulatedVolumes::owns(h)) return volumes_.seek(h, distance, from);
    if (EmulatedShadowCopies::owns(h)) return shadow_copies_.seek(h, distance, from);
    if (SnapshotFiles::owns(h)) return snapshot_files_.seek(h, distance, from);
    auto f = find(h);
    if (!f) return fail(f.error());
    const int whence = from == sys::SeekFrom::Begin     ? SEEK_SET
                       : from == sys::SeekFrom::Current ? SEEK_CUR
                                                        : SEEK_END;
    const off_t pos = ::lseek(f->fd, distance, whence);
    // lseek reports EINVAL when the target would lie before the start of the file, so that case
    // gets its own code. Moving beyond the end is allowed and does not change the size.
    if (pos < 0) return fail(errno == EINVAL ? win32_error(131) : errno_error(errno));
    return static_cast<std::int64_t>(pos);
}

// Cuts or extends the file to the current pointer, so callers seek first. After a seek to 1048576
// the file is exactly that long, and added bytes read as zeros.
Result<void> EmulatedHost::set_end_of_file(sys::Handle h) {
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h))
        return fail(EmulatedDisks::not_a_file());
    if (SnapshotFiles::owns(h)) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    if (!f->writes()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0) return fail(errno_error(errno));
    // Asked before ftruncate, so a refusal leaves the size unchanged.
    if (auto room =
            faults_.grow(FaultTarget{std::nullopt, f->fault_path}, static_cast<std::uint64_t>(pos));
        !room)
        return fail(room.error());
    if (::ftruncate(f->fd, pos) != 0) return fail(errno_error(errno));
    return {};
}

Result<void> EmulatedHost::flush_file_buffers(sys::Handle h) {
    if (disks_.owns(h)) return disks_.flush(h);
    if (EmulatedVolumes::owns(h)) return volumes_.flush(h);
    if (EmulatedShadowCopies::owns(h) || SnapshotFiles::owns(h))
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    // Standard handles have no identity for the fault rules to match, so they go straight to
    // fsync.
    if (!f->fault_path.empty()) {
        if (auto ok = faults_.flush(FaultTarget{std::nullopt, f->fault_path}); !ok) return ok;
    }
    // fsync gives EINVAL for things that cannot be synchronised, such as pipes and terminals; that
    // counts as success.
    if (::fsync(f->fd) != 0 && errno != EINVAL) return fail(errno_error(errno));
    return {};
}

Result<sys::FileBasicInfo> EmulatedHost::file_basic_info(sys::Handle h) {
    if (SnapshotFiles::owns(h)) return snapshot_files_.basic_info(h);
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h))
        return fail(EmulatedDisks::not_a_file());
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(errno_error(errno));
    sys::FileBasicInfo info;
    // struct stat has no creation time, so the inode change time fills both this field and
    // change_time.
    info.creation_time = to_filetime(st.st_ctim);
    info.last_access_time = to_filetime(st.st_atim);
    info.last_write_time = to_filetime(st.st_mtim);
    info.change_time = to_filetime(st.st_ctim);
    info.attributes = S_ISDIR(st.st_mode) ? 0x10 : sys::FILE_ATTRIBUTE_NORMAL;
    return info;
}

// Built from the device and inode that create_file compares for sharing, so two hard links to one
// file give equal identities.
Result<sys::FileIdentity> EmulatedHost::file_identity(sys::Handle h) {
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h) ||
        SnapshotFiles::owns(h))
        return fail(EmulatedDisks::not_a_file());
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(errno_error(errno));
    return sys::FileIdentity{static_cast<std::uint32_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
}

// Uses find, not find_reachable, so the type can still be asked while the fault rules refuse other
// calls. A standard handle is judged by what it is connected to: output sent to a file is a disk,
// to a pipe a pipe, to a terminal a character device.
Result<std::uint32_t> EmulatedHost::file_type(sys::Handle h) {
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h) ||
        SnapshotFiles::owns(h))
        return sys::FILE_TYPE_DISK;
    int fd = std_fd(h);
    if (fd < 0) {
        auto f = find(h);
        if (!f) return fail(f.error());
        fd = f->fd;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return sys::FILE_TYPE_PIPE;
    if (S_ISCHR(st.st_mode)) return sys::FILE_TYPE_CHAR;
    return sys::FILE_TYPE_DISK;
}

// Disks, volumes and shadow copy devices have no file size here; a disk's length comes from
// device_io_control.
Result<std::int64_t> EmulatedHost::file_size(sys::Handle h) {
    if (SnapshotFiles::owns(h)) return snapshot_files_.size(h);
    if (disks_.owns(h) || EmulatedVolumes::owns(h) || EmulatedShadowCopies::owns(h))
        return fail(EmulatedDisks::not_a_file());
    auto f = find_reachable(h);
    if (!f) return fail(f.error());
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(errno_error(errno));
    return static_cast<std::int64_t>(st.st_size);
}

// Each backend closes its own handles. For the rest, an unknown or already closed handle is
// ignored, and so is a standard one, which keeps the process's own descriptors open. Erasing the
// entry also ends its hold on the file's share modes.
void EmulatedHost::close_handle(sys::Handle h) {
    if (disks_.owns(h)) return disks_.close(h);
    if (EmulatedVolumes::owns(h)) return volumes_.close(h);
    if (EmulatedShadowCopies::owns(h)) return shadow_copies_.close(h);
    if (SnapshotFiles::owns(h)) return snapshot_files_.close(h);
    if (VirtualDiskService::owns(h)) return vdisks_.close(h);
    std::lock_guard lock(mutex_);
    auto it = files_.find(h);
    if (it == files_.end()) return;
    ::close(it->second.fd);
    files_.erase(it);
}

sys::Handle EmulatedHost::std_handle(sys::StdHandle which) {
    switch (which) {
        case sys::StdHandle::Input:
            return stdin_handle;
        case sys::StdHandle::Output:
            return stdout_handle;
        case sys::StdHandle::Error:
            return stderr_handle;
    }
    // Reached only by a value outside the enumeration, as each named case returns above.
    return sys::invalid_handle;
}

Result<std::uint32_t> EmulatedHost::get_console_mode(sys::Handle h) {
    return console_.get_mode(std_fd(h));
}
Result<void> EmulatedHost::set_console_mode(sys::Handle h, std::uint32_t mode) {
    return console_.set_mode(std_fd(h), mode);
}
std::uint32_t EmulatedHost::console_output_cp() {
    return console_.output_code_page();
}
Result<void> EmulatedHost::set_console_output_cp(std::uint32_t code_page) {
    return console_.set_output_code_page(code_page);
}
Result<sys::ScreenBufferInfo> EmulatedHost::screen_buffer_info(sys::Handle h) {
    return console_.screen_buffer_info(std_fd(h));
}
Result<sys::InputRecord> EmulatedHost::read_console_input(sys::Handle h) {
    return console_.read_input(std_fd(h));
}

// The timeout is in the machine's time, and clock_ turns it into the real time to wait. The wait
// is measured on the steady clock, which changes to the system time do not disturb.
Result<bool> EmulatedHost::wait_for_console_input(sys::Handle h, std::uint32_t timeout_ms) {
    const auto before = std::chrono::steady_clock::now();
    auto pending = console_.wait_input(std_fd(h), clock_.real_ms(timeout_ms));
    // Only a wait that ran out without input is reported to clock_, with the real microseconds
    // spent; a failure or arriving input leaves it alone.
    if (pending && !*pending)
        clock_.waited_out(timeout_ms,
                          std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - before)
                              .count());
    return pending;
}

Result<std::uint32_t> EmulatedHost::pending_console_input(sys::Handle h) {
    return console_.pending_input(std_fd(h));
}

Result<void> EmulatedHost::flush_console_input(sys::Handle h) {
    return console_.flush_input(std_fd(h));
}
Result<void> EmulatedHost::set_console_ctrl_handler(sys::CtrlHandler handler, bool add) {
    return console_.set_ctrl_handler(handler, add);
}
// Text for anything but a standard handle goes through write_file as plain UTF-8 bytes, and so
// meets the same access and fault checks as other data. Standard handles are left to console_.
Result<void> EmulatedHost::write_text(sys::Handle h, std::string_view utf8) {
    const int fd = std_fd(h);
    if (fd < 0) {
        auto n = write_file(h, std::as_bytes(std::span(utf8.data(), utf8.size())));
        if (!n) return fail(n.error());
        return {};
    }
    return console_.write(fd, utf8);
}

}  // namespace kd::emulated
