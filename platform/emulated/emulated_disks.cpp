#include "platform/emulated/emulated_disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/drive_layout_answer.h"
#include "platform/emulated/error_texts.h"
#include "platform/emulated/seek_position.h"
#include "platform/emulated/storage_answers.h"
#include "platform/emulated/unbuffered_io.h"

namespace kd::emulated {
namespace {

constexpr sys::Handle first_disk_handle = sys::Handle{1} << 62;

constexpr std::uint32_t read_rights = sys::GENERIC_READ | sys::GENERIC_ALL | sys::FILE_READ_DATA;
constexpr std::uint32_t write_rights = sys::GENERIC_WRITE | sys::GENERIC_ALL | sys::FILE_WRITE_DATA;

Error error(std::uint32_t code) {
    return win32_error(code);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// An answer of a fixed layout cut to the caller's buffer, which must hold at least `minimum`.
Result<sys::IoControlReply> answer(std::vector<std::byte> bytes, std::uint32_t capacity,
                                   std::size_t minimum) {
    if (capacity < minimum) return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
    bytes.resize(std::min<std::size_t>(bytes.size(), capacity));
    return sys::IoControlReply{std::move(bytes), false};
}

}  // namespace

std::atomic<sys::Handle> EmulatedDisks::next_handle_{first_disk_handle};

EmulatedDisks::EmulatedDisks(const MachineDescription& machine, FaultPlan& faults)
    : machine_(machine), faults_(faults), attributes_(machine.disks, machine.state_folder) {}

EmulatedDisks::~EmulatedDisks() = default;

EmulatedDisks::OpenDisk::~OpenDisk() {
    if (fd >= 0) ::close(fd);
}

std::optional<std::uint32_t> EmulatedDisks::drive_number(std::string_view path) {
    // "\\.\" or "\\?\", then "PhysicalDrive" and a decimal number without leading zeros.
    if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[1]) ||
        (path[2] != '.' && path[2] != '?') || !is_separator(path[3]))
        return std::nullopt;
    path.remove_prefix(4);
    constexpr std::string_view prefix = "PhysicalDrive";
    if (path.size() <= prefix.size() || !equal_ignoring_case(path.substr(0, prefix.size()), prefix))
        return std::nullopt;
    const std::string_view digits = path.substr(prefix.size());
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

bool EmulatedDisks::owns(sys::Handle h) const {
    return h >= first_disk_handle && h != sys::invalid_handle;
}

Error EmulatedDisks::not_a_file() {
    return error(win32::ERROR_INVALID_FUNCTION);
}

const DiskDescription* EmulatedDisks::described(std::uint32_t number) const {
    for (const DiskDescription& d : machine_.disks) {
        if (d.number == number) return &d;
    }
    if (auto it = plugged_.find(number); it != plugged_.end()) return it->second.get();
    return nullptr;
}

Result<sys::Handle> EmulatedDisks::open(std::uint32_t number, std::uint32_t access,
                                        std::uint32_t share, std::uint32_t disposition,
                                        std::uint32_t flags) {
    const DiskDescription* disk = described(number);
    if (!disk || faults_.removed(number)) return fail(error(win32::ERROR_FILE_NOT_FOUND));
    if (disk->open_error) return fail(error(*disk->open_error));
    if (disposition == sys::CREATE_NEW) return fail(error(win32::ERROR_FILE_EXISTS));
    if (disposition != sys::OPEN_EXISTING && disposition != sys::OPEN_ALWAYS)
        return fail(error(win32::ERROR_INVALID_PARAMETER));

    auto opened = std::make_shared<OpenDisk>();
    OpenDisk& d = *opened;
    d.disk = disk;
    d.can_read = (access & read_rights) != 0;
    d.can_write = (access & write_rights) != 0;
    d.share = share;
    d.unbuffered = (flags & sys::FILE_FLAG_NO_BUFFERING) != 0;
    // Reading or writing a disk's sectors takes an administrator; metadata queries do not.
    if ((d.can_read || d.can_write) && machine_.elevation == Elevation::NotElevated)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    if (d.can_write && disk->write_open_error) return fail(error(*disk->write_open_error));

    std::lock_guard lock(mutex_);
    for (const auto& [h, open_disk] : open_) {
        const OpenDisk& other = *open_disk;
        if (other.disk != disk) continue;
        const bool refused_by_other = (d.can_read && !(other.share & sys::FILE_SHARE_READ)) ||
                                      (d.can_write && !(other.share & sys::FILE_SHARE_WRITE));
        const bool refused_by_new = (other.can_read && !(share & sys::FILE_SHARE_READ)) ||
                                    (other.can_write && !(share & sys::FILE_SHARE_WRITE));
        if (refused_by_other || refused_by_new) return fail(error(win32::ERROR_SHARING_VIOLATION));
    }
    if (disk->medium) {  // an attached virtual disk: no image file of its own
        // Its image writer takes one transfer at a time, whichever handle it comes through.
        auto& transfers = transfer_locks_[disk];
        if (!transfers) transfers = std::make_shared<std::mutex>();
        d.transfers = transfers;
        d.size = disk->medium->size() / disk->logical_sector * disk->logical_sector;
        const sys::Handle h = next_handle_.fetch_add(4);
        open_[h] = std::move(opened);
        return h;
    }
    // A synchronous handle moves one transfer at a time; two handles move theirs side by side.
    d.transfers = std::make_shared<std::mutex>();
    d.fd = open_with_windows_flags(disk->image.c_str(),
                                   (d.can_write ? O_RDWR : O_RDONLY) | O_CLOEXEC, flags, 0);
    if (d.fd < 0) return fail(error(win32_from_errno(errno)));
    struct stat st {};
    std::uint64_t length = 0;
    if (::fstat(d.fd, &st) != 0 ||
        (S_ISBLK(st.st_mode) ? ::ioctl(d.fd, BLKGETSIZE64, &length) != 0
                             : (length = static_cast<std::uint64_t>(st.st_size), false))) {
        return fail(error(win32_from_errno(errno)));  // `opened` closes the descriptor
    }
    // A block device (a loop device) is as long as the device; an image file as the file.
    d.size = length / disk->logical_sector * disk->logical_sector;
    const sys::Handle h = next_handle_.fetch_add(4);
    open_[h] = std::move(opened);
    return h;
}

std::optional<Result<void>> EmulatedDisks::driver_read(std::uint32_t number, std::uint64_t offset,
                                                       std::span<std::byte> buffer) const {
    const DiskDescription* disk = described(number);
    if (!disk || disk->open_error) return std::nullopt;
    if (disk->medium) {
        if (offset > disk->medium->size() || buffer.size() > disk->medium->size() - offset)
            return Result<void>(fail(error(win32::ERROR_HANDLE_EOF)));
        return disk->medium->read(offset, buffer);
    }
    const int fd = ::open(disk->image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<void>(fail(error(win32_from_errno(errno))));
    std::size_t done = 0;
    Result<void> result;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = fail(error(n == 0 ? win32::ERROR_HANDLE_EOF : win32_from_errno(errno)));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return result;
}

Result<std::size_t> EmulatedDisks::layered_read(std::uint32_t number, std::uint64_t offset,
                                                std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    const DiskDescription* disk = described(number);
    if (!disk || disk->open_error) return fail(error(win32::ERROR_NOT_READY));
    if (auto gone = faults_.removed(number)) return fail(error(*gone));
    auto allowed = faults_.transfer(FaultTarget{number, {}}, ReadTransfer, offset, buffer.size());
    if (!allowed) return fail(allowed.error());
    const std::size_t count = *allowed;
    auto read = driver_read(number, offset, buffer.first(count));
    if (!read) return fail(error(win32::ERROR_NOT_READY));
    if (!*read) return fail(read->error());
    OpenDisk d;
    d.disk = disk;
    d.size = UINT64_MAX;  // the change itself stops at the end of the image
    for (const auto& [start, length] : faults_.changes_after_read(number, offset, count)) {
        shadows_.before_change(number, start, length);
        invert_bytes(d, start, length);
    }
    return count;
}

void EmulatedDisks::close(sys::Handle h) {
    std::lock_guard lock(mutex_);
    open_.erase(h);
}

Result<std::optional<std::filesystem::path>> EmulatedDisks::backing_file(sys::Handle h) {
    std::lock_guard lock(mutex_);
    auto found = find(h);
    if (!found) return fail(found.error());
    return (*found)->disk->backing_file;
}

Result<EmulatedDisks::OpenDisk*> EmulatedDisks::find(sys::Handle h) {
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return it->second.get();
}

template <class T, class Work>
Result<T> EmulatedDisks::with_transfer_lock(sys::Handle h, Work work) {
    std::shared_ptr<OpenDisk> d;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(h);
        if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
        d = it->second;
    }
    std::lock_guard transfer(*d->transfers);
    return work(*d);
}

// A raw disk moves whole sectors at sector offsets; an unbuffered handle also needs a buffer
// whose address is sector-aligned.
Result<void> EmulatedDisks::check_transfer(const OpenDisk& d, std::uint64_t offset,
                                           std::size_t length, const void* buffer) const {
    const std::uint32_t s = d.disk->logical_sector;
    if (offset % s != 0 || length % s != 0 || length > 0xFFFFFFFFu)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    if (d.unbuffered && reinterpret_cast<std::uintptr_t>(buffer) % s != 0)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    return {};
}

std::size_t EmulatedDisks::transfer_length(const OpenDisk& d, std::uint64_t offset,
                                           std::size_t asked) {
    if (offset >= d.size) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(asked, d.size - offset));
}

Result<std::uint32_t> EmulatedDisks::read_locked(OpenDisk& d, std::uint64_t offset,
                                                 std::span<std::byte> buffer) {
    if (!d.can_read) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (auto ok = check_transfer(d, offset, buffer.size(), buffer.data()); !ok)
        return fail(ok.error());
    // The end of the disk cuts a transfer short; one that starts there moves nothing.
    auto allowed = faults_.transfer(FaultTarget{d.disk->number, {}}, ReadTransfer, offset,
                                    transfer_length(d, offset, buffer.size()));
    if (!allowed) return fail(allowed.error());
    const std::size_t count = *allowed;
    if (d.disk->medium) {
        if (auto ok = d.disk->medium->read(offset, buffer.first(count)); !ok)
            return fail(ok.error());
    } else {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = pread_direct(d.fd, buffer.data() + done, count - done,
                                           static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(error(win32_from_errno(errno)));
            if (n == 0) {  // the image is shorter than whole sectors: the rest reads as zeros
                std::fill(buffer.begin() + done, buffer.begin() + count, std::byte{0});
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    d.position = offset + count;
    // A live source: someone writes to what was just read.
    for (const auto& [start, length] : faults_.changes_after_read(d.disk->number, offset, count)) {
        shadows_.before_change(d.disk->number, start, length);
        invert_bytes(d, start, length);
    }
    return static_cast<std::uint32_t>(count);
}

void EmulatedDisks::change_bytes(std::uint32_t number, std::uint64_t offset,
                                 std::uint64_t length) {
    std::lock_guard lock(mutex_);
    const DiskDescription* disk = described(number);
    if (!disk) return;
    OpenDisk d;
    d.disk = disk;
    d.size = UINT64_MAX;  // the change itself stops at the end of the image
    shadows_.before_change(number, offset, length);
    invert_bytes(d, offset, length);
}

void EmulatedDisks::invert_bytes(const OpenDisk& d, std::uint64_t offset, std::uint64_t length) {
    if (offset >= d.size) return;
    std::vector<std::byte> bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, d.size - offset)));
    auto invert = [&] {
        for (std::byte& b : bytes)
            b = ~b;
    };
    if (d.disk->medium) {
        if (d.disk->medium->read(offset, bytes)) {
            invert();
            (void)d.disk->medium->write(offset, bytes);
        }
        return;
    }
    const int fd = ::open(d.disk->image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
        static_cast<ssize_t>(bytes.size())) {
        invert();
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) > 0)
            ::fdatasync(fd);
    }
    ::close(fd);
}

Result<std::uint32_t> EmulatedDisks::write_locked(OpenDisk& d, std::uint64_t offset,
                                                  std::span<const std::byte> data) {
    if (!d.can_write) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (attributes_.get(d.disk->number) & sys::DISK_ATTRIBUTE_READ_ONLY)
        return fail(error(win32::ERROR_WRITE_PROTECT));
    if (auto ok = check_transfer(d, offset, data.size(), data.data()); !ok) return fail(ok.error());
    // Windows refuses disk-handle writes inside a mounted volume that is neither locked nor
    // dismounted; a disk taken offline has none mounted.
    if (inside_mounted_partition(d, offset, data.size()))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    auto allowed = faults_.transfer(FaultTarget{d.disk->number, {}}, WriteTransfer, offset,
                                    transfer_length(d, offset, data.size()));
    if (!allowed) return fail(allowed.error());
    const std::size_t count = *allowed;
    const std::uint32_t number = d.disk->number;
    const bool dropped = faults_.drops_write(FaultTarget{number, {}}, offset, count);
    if (!dropped) shadows_.before_change(number, offset, count);
    if (dropped) {
        // Acknowledged, never stored.
    } else if (d.disk->medium) {
        if (auto ok = d.disk->medium->write(offset, data.first(count)); !ok)
            return fail(ok.error());
    } else {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = pwrite_direct(d.fd, data.data() + done, count - done,
                                            static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(error(win32_from_errno(errno)));
            done += static_cast<std::size_t>(n);
        }
    }
    d.position = offset + count;
    if (faults_.comes_online(number, offset, count)) {
        const std::uint64_t now = attributes_.get(number);
        if (now & sys::DISK_ATTRIBUTE_OFFLINE) {
            (void)attributes_.set(number, now & ~sys::DISK_ATTRIBUTE_OFFLINE);
            std::lock_guard lock(mutex_);
            layouts_.erase(number);  // a disk coming online is read afresh
        }
    }
    return static_cast<std::uint32_t>(count);
}

Result<std::uint32_t> EmulatedDisks::read(sys::Handle h, std::span<std::byte> buffer) {
    return with_transfer_lock<std::uint32_t>(
        h, [&](OpenDisk& d) { return read_locked(d, d.position, buffer); });
}

Result<std::uint32_t> EmulatedDisks::write(sys::Handle h, std::span<const std::byte> data) {
    return with_transfer_lock<std::uint32_t>(
        h, [&](OpenDisk& d) { return write_locked(d, d.position, data); });
}

Result<std::uint32_t> EmulatedDisks::read_at(sys::Handle h, std::uint64_t offset,
                                             std::span<std::byte> buffer) {
    return with_transfer_lock<std::uint32_t>(
        h, [&](OpenDisk& d) { return read_locked(d, offset, buffer); });
}

Result<std::uint32_t> EmulatedDisks::write_at(sys::Handle h, std::uint64_t offset,
                                              std::span<const std::byte> data) {
    return with_transfer_lock<std::uint32_t>(
        h, [&](OpenDisk& d) { return write_locked(d, offset, data); });
}

Result<std::int64_t> EmulatedDisks::seek(sys::Handle h, std::int64_t distance, sys::SeekFrom from) {
    return with_transfer_lock<std::int64_t>(h, [&](OpenDisk& d) -> Result<std::int64_t> {
        auto target = seek_position(d.position, d.size, distance, from);
        if (!target) return fail(target.error());
        d.position = *target;
        return static_cast<std::int64_t>(*target);
    });
}

Result<void> EmulatedDisks::flush(sys::Handle h) {
    return with_transfer_lock<void>(h, [&](OpenDisk& d) -> Result<void> {
        if (auto gone = faults_.removed(d.disk->number)) return fail(error(*gone));
        if (!d.can_write) return fail(error(win32::ERROR_ACCESS_DENIED));
        if (auto ok = faults_.flush(FaultTarget{d.disk->number, {}}); !ok) return ok;
        if (d.disk->medium) return d.disk->medium->flush();
        ::fdatasync(d.fd);
        return {};
    });
}

bool EmulatedDisks::inside_mounted_partition(const OpenDisk& d, std::uint64_t offset,
                                             std::size_t length) {
    if (!d.disk->medium || (attributes_.get(d.disk->number) & sys::DISK_ATTRIBUTE_OFFLINE))
        return false;
    std::lock_guard lock(mutex_);
    const auto& layout = layout_of(d);
    if (!layout || layout->size() < sys::drive_layout::header_size) return false;
    const std::span<const std::byte> answer(*layout);
    const auto count = bytes::load_le<std::uint32_t>(answer.data() + sys::drive_layout::partition_count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = sys::drive_layout::header_size + i * sys::partition_record::size;
        if (at + sys::partition_record::size > answer.size()) break;
        const auto start = bytes::load_le<std::uint64_t>(answer.data() + at +
                                                  sys::partition_record::starting_offset);
        const auto size = bytes::load_le<std::uint64_t>(answer.data() + at +
                                                 sys::partition_record::partition_length);
        if (size != 0 && offset < start + size && start < offset + length) return true;
    }
    return false;
}

const std::optional<std::vector<std::byte>>& EmulatedDisks::layout_of(const OpenDisk& d) {
    auto it = layouts_.find(d.disk->number);
    if (it != layouts_.end()) return it->second;
    const int fd = d.fd;
    DiskMedium* medium = d.disk->medium.get();
    DiskReader reader = [fd, medium](std::uint64_t offset, std::span<std::byte> buffer) {
        if (medium) return medium->read(offset, buffer).has_value();
        return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(buffer.size());
    };
    return layouts_[d.disk->number] = drive_layout_answer(reader, d.size, d.disk->logical_sector);
}

Result<sys::IoControlReply> EmulatedDisks::storage_query(const OpenDisk& d,
                                                         std::span<const std::byte> input,
                                                         std::uint32_t output_capacity) {
    namespace q = sys::property_query;
    if (input.size() < q::size) return fail(error(win32::ERROR_INVALID_PARAMETER));
    const auto property = bytes::load_le<std::uint32_t>(input.data() + q::property_id);
    const auto type = bytes::load_le<std::uint32_t>(input.data() + q::query_type);
    const char* name = property == sys::StorageDeviceProperty            ? "descriptor"
                       : property == sys::StorageAccessAlignmentProperty ? "alignment"
                                                                         : nullptr;
    if (!name) return fail(error(win32::ERROR_NOT_SUPPORTED));
    if (d.disk->unanswered.contains(name)) return fail(error(win32::ERROR_INVALID_FUNCTION));
    if (type == sys::PropertyExistsQuery) return sys::IoControlReply{};
    if (type != sys::PropertyStandardQuery) return fail(error(win32::ERROR_INVALID_PARAMETER));
    // A buffer that holds at least the descriptor header (version and size) gets as much of
    // the descriptor as fits, so callers can learn the whole size first.
    constexpr std::size_t descriptor_header = 8;
    return answer(property == sys::StorageDeviceProperty ? device_descriptor_answer(*d.disk)
                                                         : alignment_answer(*d.disk),
                  output_capacity, descriptor_header);
}

Result<sys::IoControlReply> EmulatedDisks::set_attributes(const OpenDisk& d,
                                                          std::span<const std::byte> input) {
    namespace sa = sys::set_disk_attributes;
    if (input.size() < sa::size ||
        bytes::load_le<std::uint32_t>(input.data() + sa::version) != sa::size)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    const auto wanted = bytes::load_le<std::uint64_t>(input.data() + sa::attributes);
    const auto mask = bytes::load_le<std::uint64_t>(input.data() + sa::attributes_mask);
    constexpr std::uint64_t known = sys::DISK_ATTRIBUTE_OFFLINE | sys::DISK_ATTRIBUTE_READ_ONLY;
    if ((mask & ~known) != 0 || (wanted & ~mask) != 0)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    const std::uint64_t before = attributes_.get(d.disk->number);
    std::uint64_t after = (before & ~mask) | (wanted & mask);
    // Some devices take the request and keep the attribute anyway.
    if (d.disk->read_only_stays) after |= before & sys::DISK_ATTRIBUTE_READ_ONLY;
    if (auto stored = attributes_.set(d.disk->number, after); !stored) return fail(stored.error());
    // A disk coming online is read afresh.
    if ((before & sys::DISK_ATTRIBUTE_OFFLINE) && !(after & sys::DISK_ATTRIBUTE_OFFLINE))
        layouts_.erase(d.disk->number);
    return sys::IoControlReply{};
}

Result<sys::IoControlReply> EmulatedDisks::control(sys::Handle h, std::uint32_t code,
                                                   std::span<const std::byte> input,
                                                   std::uint32_t output_capacity) {
    std::lock_guard lock(mutex_);
    auto found = find(h);
    if (!found) return fail(found.error());
    const OpenDisk& d = **found;
    if (auto gone = faults_.removed(d.disk->number)) return fail(error(*gone));
    const std::uint32_t required = sys::required_access(code);
    if (((required & sys::FILE_READ_ACCESS) && !d.can_read) ||
        ((required & sys::FILE_WRITE_ACCESS) && !d.can_write))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    auto unanswered = [&](const char* query) { return d.disk->unanswered.contains(query); };

    switch (code) {
        case sys::IOCTL_STORAGE_QUERY_PROPERTY:
            return storage_query(d, input, output_capacity);
        case sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
            if (unanswered("layout")) break;
            const auto& read = layout_of(d);
            if (!read) return fail(error(win32::ERROR_IO_DEVICE));
            const auto& layout = *read;
            constexpr std::size_t one_record =
                sys::drive_layout::header_size + sys::partition_record::size;
            if (output_capacity < std::max(one_record, layout.size()))
                return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
            return sys::IoControlReply{layout, false};
        }
        case sys::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            if (unanswered("geometry")) break;
            // A table that cannot be read gives no partition style (RAW).
            const auto& layout = layout_of(d);
            return answer(geometry_answer(*d.disk, d.size,
                                          layout ? std::span<const std::byte>(*layout)
                                                 : std::span<const std::byte>{}),
                          output_capacity, sys::geometry::header_size);
        }
        case sys::IOCTL_DISK_GET_LENGTH_INFO:
            if (unanswered("length")) break;
            return answer(length_answer(d.size), output_capacity, sys::length_information_size);
        case sys::IOCTL_DISK_GET_DISK_ATTRIBUTES:
            if (unanswered("attributes")) break;
            return answer(attributes_answer(attributes_.get(d.disk->number)), output_capacity,
                          sys::get_disk_attributes::size);
        case sys::IOCTL_DISK_SET_DISK_ATTRIBUTES:
            if (unanswered("attributes")) break;
            return set_attributes(d, input);
        case sys::IOCTL_DISK_UPDATE_PROPERTIES:
            layouts_.erase(d.disk->number);
            return sys::IoControlReply{};
        default:
            break;
    }
    return fail(error(win32::ERROR_INVALID_FUNCTION));
}

std::uint32_t EmulatedDisks::plug(DiskDescription disk) {
    std::lock_guard lock(mutex_);
    std::uint32_t number = 0;
    while (described(number))
        ++number;
    disk.number = number;
    attributes_.set(number, (disk.offline ? sys::DISK_ATTRIBUTE_OFFLINE : 0) |
                                (disk.read_only ? sys::DISK_ATTRIBUTE_READ_ONLY : 0));
    layouts_.erase(number);
    plugged_[number] = std::make_unique<DiskDescription>(std::move(disk));
    return number;
}

void EmulatedDisks::unplug(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    auto it = plugged_.find(number);
    if (it == plugged_.end()) return;
    unplugged_.push_back(std::move(it->second));
    plugged_.erase(it);
    layouts_.erase(number);
}

}  // namespace kd::emulated
