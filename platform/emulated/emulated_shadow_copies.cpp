/*
 * Keeps the shadow copies of the emulated machine's volumes: creating, querying and deleting them
 * as WMI would, and opening and reading their devices. A new copy takes a number from the disks'
 * shadow store, and that number links its record, its device path and its open handles. Reads
 * fetch the disks' current bytes through the volume's extents, then lay the saved older bytes over
 * them. Faults from the volume's description can alter these steps. One mutex guards the records,
 * the open handles and the Create counts, while the extents and saved bytes live with the disks.
 */
#include "platform/emulated/emulated_shadow_copies.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/seek_position.h"
#include "platform/emulated/volume_bitmap_answer.h"

namespace kd::emulated {
namespace {

// The half-open range from 2^59 to 2^60 lets owns() tell these handles from others by value alone,
// without the lock.
constexpr sys::Handle first_handle = sys::Handle{1} << 59;
constexpr sys::Handle end_of_handles = sys::Handle{1} << 60;  // the volumes' range begins here

// Any one of these bits counts as asking to write or to read. An access of 0 has none of them and
// passes both tests in open(), which is enough to ask for the length.
constexpr std::uint32_t write_rights = sys::GENERIC_WRITE | sys::GENERIC_ALL | sys::FILE_WRITE_DATA;
constexpr std::uint32_t read_rights = sys::GENERIC_READ | sys::GENERIC_ALL | sys::FILE_READ_DATA;

// Win32_ShadowCopy.Create's return codes the machine gives by itself.
constexpr std::uint32_t volume_not_found = 3;
constexpr std::uint32_t volume_not_supported = 4;
constexpr std::uint32_t unsupported_context = 5;  // Win32_ShadowCopy.Create's own code

// Folds case and turns '/' into '\', so paths and ids compare in one form. The cast to unsigned
// char is needed because tolower is undefined for negative values.
std::string lower(std::string_view s) {
    std::string out;
    for (char c : s)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c == '/' ? '\\' : c)));
    return out;
}

// The counterpart of device_number(), which reads the same number back from this path.
std::string device_path(std::uint32_t number) {
    return fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", number);
}

Error error(std::uint32_t code) {
    return win32_error(code);
}

}  // namespace

// One counter for all instances in the process, so a handle value from one machine does not turn
// up again in the next.
std::atomic<sys::Handle> EmulatedShadowCopies::next_handle_{first_handle};

EmulatedShadowCopies::EmulatedShadowCopies(const MachineDescription& machine, EmulatedDisks& disks,
                                           EmulatedVolumes& volumes)
    : machine_(machine), disks_(disks), volumes_(volumes) {}

// The number in a shadow copy's device path, in any case and with either separator: a path ending
// in "HarddiskVolumeShadowCopy12" gives 12. Copy0, Copy012, a missing number or anything after the
// digits gives nothing, so a path to a file inside the copy is not taken for the device.
std::optional<std::uint32_t> EmulatedShadowCopies::device_number(std::string_view path) {
    const std::string p = lower(path);
    constexpr std::string_view tail = "\\globalroot\\device\\harddiskvolumeshadowcopy";
    // Three characters come before the tail, which brings its own leading separator at index 3;
    // the 1 asks for at least one digit. Testing the size first keeps the index accesses within
    // the string.
    if (p.size() < 3 + tail.size() + 1 || p[0] != '\\' || p[1] != '\\' ||
        (p[2] != '?' && p[2] != '.') || p[3] != '\\' || p.compare(3, tail.size(), tail) != 0)
        return std::nullopt;
    const std::string_view digits = std::string_view(p).substr(3 + tail.size());
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is not a digit and reports overflow through ec,
    // so the end has to be compared as well.
    if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return std::nullopt;
    return n;
}

bool EmulatedShadowCopies::owns(sys::Handle h) {
    return h >= first_handle && h < end_of_handles;
}

// The order of the tests decides which failure is seen when several apply: a described exec_error
// comes first, then the context, then a missing volume, then a described return value. An
// exec_error fails the call itself, while the others are return codes inside a successful answer.
auto EmulatedShadowCopies::create(const std::string& volume, const std::string& context)
    -> Result<Created> {
    const VolumeDescription* v = volumes_.volume_at(volume);
    std::uint32_t nth = 0;  // this Create's number for the volume, from 1
    if (v) {
        std::lock_guard lock(mutex_);
        // Counted under the volume's GUID path, so different spellings of one volume share a
        // count. A Create that fails further down has been counted too.
        nth = ++asked_for_volume_[volume_guid_path(*v)];
    }
    // A running system writes to the volume between its shadow copies.
    if (v && nth > 1) apply_activity(*v, nth);
    // With from_copy 3 the first two Creates go through and the faults begin with the third.
    const bool faulty = v && nth >= v->shadow_copy.from_copy;
    if (faulty && v->shadow_copy.exec_error) return fail(hresult_error(*v->shadow_copy.exec_error));
    if (lower(context) != "clientaccessible") return Created{unsupported_context, {}};
    if (!v) return Created{volume_not_found, {}};
    if (faulty && v->shadow_copy.return_value) return Created{*v->shadow_copy.return_value, {}};
    if (!v->file_system || lower(*v->file_system) != "ntfs")
        return Created{volume_not_supported, {}};
    auto extents = volumes_.extents_of_volume(*v);
    if (!extents || extents->empty()) return Created{volume_not_found, {}};
    // The sector size comes from the disk of the first extent and later sets the alignment that
    // reads must keep. It has to be found before the extents are moved away below.
    std::uint32_t sector = 512;
    for (const DiskDescription& d : machine_.disks)
        if (d.number == extents->front().disk) sector = d.logical_sector;

    Shadow s;
    s.number = disks_.shadows().take(std::move(*extents));
    // The number fills the last 12 hex digits, so copy 26 ends in 00000000001A and ids differ as
    // their numbers do.
    s.id = fmt::format("{{5C0A0000-0000-4000-8000-{:012X}}}", s.number);
    s.volume = volume_guid_path(*v);
    // Points into the volume's description, which must therefore outlive this record.
    s.faults = &v->shadow_copy;
    s.sector = sector;
    // Taken only for the list and the log; the volume lookups and the writes to the disk above run
    // without it.
    std::lock_guard lock(mutex_);
    shadows_.push_back(s);
    log_line(fmt::format("created {} {}", s.id, s.volume));
    return Created{0, s.id};
}

// The callers hold mutex_, so lines do not mix. The file is opened for appending and closed again
// for every line, so each is written out before the call returns.
void EmulatedShadowCopies::log_line(const std::string& line) {
    if (!machine_.shadow_copy_log) return;
    std::ofstream out(*machine_.shadow_copy_log, std::ios::app);
    out << line << '\n';
}

// Changes bytes on the volume as if it had been in use since the last Create. The second Create
// uses bytes[0], the third bytes[1], and once the list runs out its last entry is repeated: with
// two entries, nth = 5 gives min(3, 1) = 1. It needs nth to be at least 2.
void EmulatedShadowCopies::apply_activity(const VolumeDescription& v, std::uint32_t nth) {
    if (!v.writes_between_snapshots) return;
    auto extents = volumes_.extents_of_volume(v);
    if (!extents || extents->empty()) return;
    const VolumeExtentDescription& first_extent = extents->front();
    const VolumeActivity& a = *v.writes_between_snapshots;
    const std::uint64_t length = a.bytes[std::min<std::size_t>(nth - 2, a.bytes.size() - 1)];
    // Writes stay inside the first extent. An offset at or past its end leaves no room, which also
    // keeps the subtraction from wrapping; at offset 900 of 1000, a length of 300 is cut to 100.
    const std::uint64_t room =
        a.offset < first_extent.length ? first_extent.length - a.offset : 0;
    if (length == 0 || room == 0) return;
    disks_.change_bytes(first_extent.disk, first_extent.offset + a.offset,
                        std::min(length, room));
}

// Without an id it lists every copy; with one, the copy whose id matches in any case. Only queries
// by id count towards vanishing: with a limit of 2, the first two find the copy and the third
// deletes it and comes back empty.
std::vector<WmiProperties> EmulatedShadowCopies::shadow_copies(
    const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    std::vector<WmiProperties> found;
    for (auto it = shadows_.begin(); it != shadows_.end();) {
        if (id && lower(*id) != lower(it->id)) {
            ++it;
            continue;
        }
        // The system deletes a shadow copy (for example when its storage runs out) after it
        // has been seen this often.
        if (id && it->faults->vanishes_after_queries &&
            ++it->queries > *it->faults->vanishes_after_queries) {
            // Handles already open on the copy stay in open_, but reads through them now fail with
            // ERROR_DEVICE_NOT_CONNECTED because the extents are gone.
            disks_.shadows().drop(it->number);
            log_line(fmt::format("lost {}", it->id));
            it = shadows_.erase(it);
            continue;
        }
        // A copy described with no_device is listed with a Null DeviceObject, in step with open()
        // and has_device(), which do not find it either.
        found.push_back({{"ID", sys::Variant::bstr(it->id)},
                         {"VolumeName", sys::Variant::bstr(it->volume)},
                         {"DeviceObject", it->faults->no_device
                                              ? sys::Variant{sys::Variant::Type::Null, 0, {}}
                                              : sys::Variant::bstr(device_path(it->number))}});
        ++it;
    }
    return found;
}

// False for an id that is not listed. As with a vanished copy, open handles are left behind and
// fail on their next read.
bool EmulatedShadowCopies::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it =
        std::ranges::find_if(shadows_, [&](const Shadow& s) { return lower(s.id) == lower(id); });
    if (it == shadows_.end()) return false;
    disks_.shadows().drop(it->number);
    log_line(fmt::format("deleted {}", it->id));
    shadows_.erase(it);
    return true;
}

Result<sys::Handle> EmulatedShadowCopies::open(std::uint32_t number, std::uint32_t access,
                                               std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(shadows_, [&](const Shadow& s) { return s.number == number; });
    if (it == shadows_.end() || it->faults->no_device)
        return fail(error(win32::ERROR_FILE_NOT_FOUND));
    // Writing is refused whatever the elevation, whereas reading needs an elevated process.
    if ((access & write_rights) != 0) return fail(error(win32::ERROR_ACCESS_DENIED));
    if ((access & read_rights) != 0 && machine_.elevation == Elevation::NotElevated)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    // Copies what a read needs out of the record, so the handle does not refer to a list entry
    // that may be erased.
    OpenDevice d;
    d.number = number;
    d.sector = it->sector;
    d.unreadable_tail = it->faults->unreadable_tail;
    d.unbuffered = (flags & sys::FILE_FLAG_NO_BUFFERING) != 0;
    const sys::Handle h = next_handle_.fetch_add(4);
    open_[h] = d;
    return h;
}

void EmulatedShadowCopies::close(sys::Handle h) {
    std::lock_guard lock(mutex_);
    open_.erase(h);
}

// The caller holds mutex_. Success may mean fewer bytes than asked for: 0 at or past the end, or a
// short count near it.
Result<std::uint32_t> EmulatedShadowCopies::read_locked(OpenDevice& d, std::uint64_t offset,
                                                        std::span<std::byte> buffer) {
    auto extents = disks_.shadows().extents(d.number);
    if (!extents) return fail(error(win32::ERROR_DEVICE_NOT_CONNECTED));  // deleted meanwhile
    std::uint64_t size = 0;
    for (const auto& e : *extents)
        size += e.length;
    // Offset and length must be whole sectors, and for an unbuffered handle the buffer's address
    // must be aligned too. The upper limit on the length is there because the count is returned in
    // 32 bits.
    if (offset % d.sector != 0 || buffer.size() % d.sector != 0 || buffer.size() > 0xFFFFFFFFu ||
        (d.unbuffered && reinterpret_cast<std::uintptr_t>(buffer.data()) % d.sector != 0))
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    const std::size_t count =
        offset >= size
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    // A read that reaches into the tail fails as a whole. With a size of 1048576 and a tail of
    // 4096, a read may end at 1044480 but not beyond. The min() makes a tail longer than the
    // volume cover all of it.
    if (count > 0 && d.unreadable_tail > 0 &&
        offset + count > size - std::min(size, d.unreadable_tail))
        return fail(error(win32::ERROR_IO_DEVICE));

    // The current bytes, through the extents, then what was saved before they changed.
    std::size_t done = 0;
    // Where the current extent begins, counted in the volume. With extents of 4096 and 8192 bytes,
    // 2048 bytes at 3072 take 1024 from offset 3072 of the first; start then becomes 4096, and the
    // other 1024 come from the beginning of the second.
    std::uint64_t start = 0;
    for (const auto& e : *extents) {
        if (done == count) break;
        const std::uint64_t at = offset + done;
        if (at >= start + e.length) {
            start += e.length;
            continue;
        }
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, start + e.length - at));
        auto moved =
            disks_.layered_read(e.disk, e.offset + (at - start), buffer.subspan(done, piece));
        if (!moved) return fail(moved.error());
        done += *moved;
        if (*moved < piece) break;  // cut short: the caller goes on with the rest
        start += e.length;
    }
    // Must follow the loop, which would otherwise overwrite the saved bytes with current ones.
    // Only the part really read is overlaid.
    disks_.shadows().overlay(d.number, offset, buffer.first(done));
    // read_at() comes through here too, so it also moves the handle's position.
    d.position = offset + done;
    return static_cast<std::uint32_t>(done);
}

Result<std::uint32_t> EmulatedShadowCopies::read(sys::Handle h, std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return read_locked(it->second, it->second.position, buffer);
}

Result<std::uint32_t> EmulatedShadowCopies::read_at(sys::Handle h, std::uint64_t offset,
                                                    std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return read_locked(it->second, offset, buffer);
}

// The copy's length is looked up for each call, so a deleted copy fails here too. A target that is
// refused leaves the position as it was.
Result<std::int64_t> EmulatedShadowCopies::seek(sys::Handle h, std::int64_t distance,
                                                sys::SeekFrom from) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    auto size = disks_.shadows().length(it->second.number);
    if (!size) return fail(error(win32::ERROR_DEVICE_NOT_CONNECTED));
    auto target = seek_position(it->second.position, *size, distance, from);
    if (!target) return fail(target.error());
    it->second.position = *target;
    return static_cast<std::int64_t>(*target);
}

bool EmulatedShadowCopies::has_device(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(
        shadows_, [&](const Shadow& s) { return s.number == number && !s.faults->no_device; });
}

// Reads the frozen content for the bitmap without a handle: no alignment rule, no unreadable tail,
// no position. It does not take mutex_, so control() can use it after unlocking.
Result<void> EmulatedShadowCopies::read_frozen(std::uint32_t number, std::uint64_t offset,
                                               std::span<std::byte> buffer) {
    auto extents = disks_.shadows().extents(number);
    if (!extents) return fail(error(win32::ERROR_DEVICE_NOT_CONNECTED));
    if (auto read = volumes_.bytes_of(std::move(*extents))(offset, buffer); !read)
        return fail(read.error());
    disks_.shadows().overlay(number, offset, buffer);
    return {};
}

Result<sys::IoControlReply> EmulatedShadowCopies::control(sys::Handle h, std::uint32_t code,
                                                          std::span<const std::byte> input,
                                                          std::uint32_t output_capacity) {
    // A unique_lock, because the bitmap branch lets go of it before reading from the volume.
    std::unique_lock lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    if (code == sys::FSCTL_GET_VOLUME_BITMAP) {
        // Copied while the lock is held: once it is released, another thread may close the handle
        // and leave the iterator invalid.
        const std::uint32_t number = it->second.number;
        lock.unlock();
        if (!disks_.shadows().length(number)) return fail(error(win32::ERROR_DEVICE_NOT_CONNECTED));
        const fs::ReadVolume read = [this, number](std::uint64_t offset,
                                                   std::span<std::byte> buffer) {
            return read_frozen(number, offset, buffer);
        };
        return volume_bitmap_answer(read, input, output_capacity);
    }
    // Apart from the bitmap, the length is the one question these devices answer.
    if (code != sys::IOCTL_DISK_GET_LENGTH_INFO) return fail(error(win32::ERROR_INVALID_FUNCTION));
    auto size = disks_.shadows().length(it->second.number);
    if (!size) return fail(error(win32::ERROR_DEVICE_NOT_CONNECTED));
    if (output_capacity < sys::length_information_size)
        return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
    std::vector<std::byte> answer(sys::length_information_size);
    bytes::store_le<std::uint64_t>(answer.data(), *size);
    return sys::IoControlReply{std::move(answer), false};
}

}  // namespace kd::emulated
