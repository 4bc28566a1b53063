/*
 * Serves opens, reads, listings and cluster queries for files inside shadow copies by parsing NTFS
 * from the frozen volume bytes. open resolves a path, applies the access rules and stores an
 * OpenFile under a new handle; the other handle methods look that entry up while holding mutex_.
 * The entry shares ownership of its reader and file, and carries the read position and listing
 * progress from call to call. Privileges are examined in open alone; later calls go by the rights
 * recorded there.
 */
#include "platform/emulated/snapshot_files.h"

#include <algorithm>

#include "platform/emulated/emulated_shadow_copies.h"
#include "platform/emulated/fs/ntfs_index.h"
#include "platform/emulated/fs/ntfs_path.h"
#include "platform/emulated/retrieval_pointers_answer.h"
#include "platform/emulated/seek_position.h"
#include "platform/utf8.h"

namespace kd::emulated {
namespace {

// owns tests this range and not the table of open files, so a closed handle still counts as owned
// and then fails in find with ERROR_INVALID_HANDLE.
constexpr sys::Handle first_handle = sys::Handle{1} << 58;
constexpr sys::Handle end_of_handles = sys::Handle{1} << 59;  // shadow copy devices from here

// One of these bits in the requested access is enough for open to refuse with ERROR_WRITE_PROTECT.
constexpr std::uint32_t write_rights = sys::GENERIC_WRITE | sys::GENERIC_ALL |
                                       sys::FILE_WRITE_DATA | sys::FILE_WRITE_ATTRIBUTES |
                                       sys::FILE_WRITE_EA | 0x4 /* FILE_APPEND_DATA */ |
                                       0x10000 /* DELETE */;
// Rights that let a handle read data or list a folder. A handle with none of them, such as one
// opened with FILE_READ_ATTRIBUTES alone, still answers basic_info, size and control.
constexpr std::uint32_t read_rights = sys::GENERIC_READ | sys::GENERIC_ALL | sys::FILE_READ_DATA;
constexpr std::uint32_t normal_attribute = sys::FILE_ATTRIBUTE_NORMAL;
constexpr std::uint32_t internal_attribute_bits = 0x30000000u;
constexpr std::string_view protected_folder = "System Volume Information";

Error error(std::uint32_t code) {
    return win32_error(code);
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

std::size_t align8(std::size_t n) {
    // Rounds up to a multiple of 8: 105 gives 112, and 112 stays 112.
    return (n + 7) / 8 * 8;
}

// The UTF-16 code units of a UTF-8 name as Windows stores it.
std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto s = decode_utf8(utf8, i);
        const char32_t c = s.status == Utf8Sequence::Status::Valid ? s.code_point : U'\uFFFD';
        // A step of at least one byte keeps the loop moving even when the decoder reports a length
        // of zero.
        i += std::max<std::size_t>(s.length, 1);
        if (c >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the
            // subtraction, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// A listing entry's attributes from the file name the index holds.
std::uint32_t listed_attributes(const fs::FileName& key) {
    // The internal bits are dropped from the result, while the directory flag is looked up in the
    // flags as stored and turned into FILE_ATTRIBUTE_DIRECTORY.
    std::uint32_t a = key.flags & ~internal_attribute_bits;
    if (key.flags & fs::file_name_directory_flag) a |= sys::FILE_ATTRIBUTE_DIRECTORY;
    // FILE_ATTRIBUTE_NORMAL (0x80) is valid only by itself: 0xA0 becomes 0x20, and an entry with
    // no attributes left is reported as 0x80.
    if (a != normal_attribute) a &= ~normal_attribute;
    return a == 0 ? normal_attribute : a;
}

// The folder a file was found in: the parent its first long name gives.
std::uint64_t parent_of(const fs::NtfsFile& file) {
    // Names that do not decode and DOS names are passed over; a file left without a usable name is
    // placed in the root folder.
    for (const fs::Attribute& a : file.attributes()) {
        if (a.type != fs::attribute_file_name || a.non_resident) continue;
        auto name = fs::decode_file_name(a.value);
        if (name && name->name_space != fs::dos_name_space) return name->parent;
    }
    return fs::root_record;
}

// "." or ".." as a listing gives them: the folder's own facts.
Result<sys::DirectoryEntryInfo> dot_entry(const fs::NtfsFile& folder, std::string name) {
    auto si = folder.standard_information();
    if (!si) return fail(si.error());
    auto attributes = folder.windows_attributes();
    if (!attributes) return fail(attributes.error());
    sys::DirectoryEntryInfo e;
    e.name = std::move(name);
    e.attributes = *attributes;
    // Windows returns the reparse tag in the EaSize field of a reparse point's entry, so ea_size
    // has two meanings and the attribute tells which one applies.
    e.ea_size = (*attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) ? folder.reparse_tag().value_or(0)
                                                                   : 0;
    e.file_id = static_cast<std::int64_t>(folder.reference());
    e.last_write_time = si->last_write_time;
    return e;
}

}  // namespace

// Static, so two SnapshotFiles in one process do not hand out the same handle.
std::atomic<sys::Handle> SnapshotFiles::next_handle_{first_handle};

SnapshotFiles::SnapshotFiles(ReadShadow read, Permission backup_privilege, Permission elevated)
    : read_(std::move(read)),
      backup_privilege_(std::move(backup_privilege)),
      elevated_(std::move(elevated)) {}

std::optional<std::pair<std::uint32_t, std::string>> SnapshotFiles::split(std::string_view path) {
    // The device part ends at the first separator after "...HarddiskVolumeShadowCopy".
    constexpr std::size_t device_prefix = 4 + 44;  // "\\?\" + "GLOBALROOT\Device\HarddiskVolumeShadowCopy"
    if (path.size() <= device_prefix) return std::nullopt;
    std::size_t end = device_prefix;
    while (end < path.size() && !is_separator(path[end]))
        ++end;
    if (end == path.size()) return std::nullopt;
    auto number = EmulatedShadowCopies::device_number(path.substr(0, end));
    if (!number) return std::nullopt;
    return std::pair{*number, std::string(path.substr(end))};
}

bool SnapshotFiles::owns(sys::Handle h) {
    return h >= first_handle && h < end_of_handles;
}

Result<sys::Handle> SnapshotFiles::open(std::uint32_t number, const std::string& below,
                                        std::uint32_t access, std::uint32_t disposition,
                                        std::uint32_t flags) {
    // Comes ahead of the path lookup, so a process that is not elevated gets the same answer
    // whether or not the file exists.
    if (!elevated_()) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (disposition != sys::OPEN_EXISTING && disposition != sys::OPEN_ALWAYS &&
        disposition != sys::CREATE_NEW && disposition != sys::CREATE_ALWAYS &&
        disposition != sys::TRUNCATE_EXISTING)
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    // Binds the shadow copy's number, so the NTFS code reads by volume offset alone. It captures a
    // copy of read_ and not this object, because the reader keeps being used after open returns.
    const fs::ReadVolume read = [read = read_, number](std::uint64_t offset,
                                                       std::span<std::byte> buffer) {
        return read(number, offset, buffer);
    };
    auto reader = fs::NtfsReader::open(read);
    if (!reader) return fail(reader.error());
    auto shared_reader = std::make_shared<const fs::NtfsReader>(std::move(*reader));

    // A named stream: "name:stream" in the last component.
    std::string path = below;
    std::u16string stream;
    const std::size_t last = path.find_last_of("\\/");
    // The search starts at the last separator, so a colon earlier in the path is left for
    // find_path to judge. "\Windows\Temp\streams.txt:Zone.Identifier" gives the stream
    // "Zone.Identifier" and a path cut off before the colon.
    if (const std::size_t colon = path.find(':', last == std::string::npos ? 0 : last);
        colon != std::string::npos) {
        stream = utf16(std::string_view(path).substr(colon + 1));
        path.resize(colon);
        if (stream.empty()) return fail(error(win32::ERROR_INVALID_NAME));
    }
    auto file = fs::find_path(*shared_reader, path);
    if (!file) {
        const auto code = file.error().win32_code();
        // Nothing there: creating it would write to the read-only volume.
        if (code == win32::ERROR_FILE_NOT_FOUND && disposition != sys::OPEN_EXISTING &&
            disposition != sys::TRUNCATE_EXISTING)
            return fail(error(win32::ERROR_WRITE_PROTECT));
        return fail(file.error());
    }
    // Checked after the lookup, so a missing file opened for writing with OPEN_EXISTING reports
    // that it is missing and not that the volume is read-only. OPEN_ALWAYS is not listed: the file
    // exists by now, and opening it writes nothing.
    if ((access & write_rights) != 0 || disposition == sys::CREATE_NEW ||
        disposition == sys::CREATE_ALWAYS || disposition == sys::TRUNCATE_EXISTING)
        return fail(error(win32::ERROR_WRITE_PROTECT));
    // The protected folder and everything in it: only for backup programs.
    std::size_t start = 0;
    while (start < path.size() && is_separator(path[start]))
        ++start;
    // The first component of the path: "\System Volume Information\tracking.log" gives start = 1
    // and the 25 characters up to the next separator. With no further separator min stops at the
    // end of the path, and the root folder gives an empty name.
    const std::string_view first = std::string_view(path).substr(
        start, std::min(path.find_first_of("\\/", start), path.size()) - start);
    // Both the enabled privilege and the flag are needed; one without the other is refused.
    if (fs::same_name(first, protected_folder) &&
        (!backup_privilege_() || !(flags & sys::FILE_FLAG_BACKUP_SEMANTICS)))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    // A junction or symbolic link points outside the shadow copy.
    if (auto tag = file->reparse_tag(); tag && (*tag & sys::IO_REPARSE_TAG_NAME_SURROGATE_BIT) &&
                                       !(flags & sys::FILE_FLAG_OPEN_REPARSE_POINT))
        return fail(error(win32::ERROR_PATH_NOT_FOUND));
    // Looks at the file and not at the stream, so a named stream of a folder needs the flag as
    // well.
    if (file->is_directory() && !(flags & sys::FILE_FLAG_BACKUP_SEMANTICS))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    // A missing named stream fails here and not at the first read. The unnamed one is not looked
    // up, since a folder has none and must still open.
    if (!stream.empty()) {
        if (auto s = file->stream(fs::attribute_data, stream); !s) return fail(s.error());
    }

    OpenFile f;
    f.reader = std::move(shared_reader);
    // Has to be worked out before the next statement moves *file away.
    f.parent = parent_of(*file);
    f.file = std::make_shared<const fs::NtfsFile>(std::move(*file));
    f.stream = std::move(stream);
    f.reads = (access & read_rights) != 0;
    // Taken this late so that the volume reads above do not hold up calls on other handles.
    std::lock_guard lock(mutex_);
    // Steps of 4, as Windows handles are multiples of 4. fetch_add returns the value before the
    // step, so the first handle is first_handle itself.
    const sys::Handle h = next_handle_.fetch_add(4);
    open_[h] = std::move(f);
    return h;
}

// An unknown handle is ignored. Erasing the entry releases its share of the reader and the file.
void SnapshotFiles::close(sys::Handle h) {
    std::lock_guard lock(mutex_);
    open_.erase(h);
}

// The pointer leads into open_ and is good only while the caller keeps mutex_, because close may
// erase the entry as soon as the lock is released.
Result<SnapshotFiles::OpenFile*> SnapshotFiles::find(sys::Handle h) {
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return &it->second;
}

Result<sys::FileBasicInfo> SnapshotFiles::basic_info(sys::Handle h) {
    std::lock_guard lock(mutex_);
    auto f = find(h);
    if (!f) return fail(f.error());
    const fs::NtfsFile& file = *(*f)->file;
    auto si = file.standard_information();
    if (!si) return fail(si.error());
    auto attributes = file.windows_attributes();
    if (!attributes) return fail(attributes.error());
    return sys::FileBasicInfo{si->creation_time, si->last_access_time, si->last_write_time,
                              si->change_time, *attributes};
}

Result<std::int64_t> SnapshotFiles::size(sys::Handle h) {
    std::lock_guard lock(mutex_);
    auto f = find(h);
    if (!f) return fail(f.error());
    // A folder has no unnamed data stream, so it reports 0; a named stream of a folder goes on to
    // report its own size.
    if ((*f)->file->is_directory() && (*f)->stream.empty()) return 0;
    auto s = (*f)->file->stream(fs::attribute_data, (*f)->stream);
    if (!s) return fail(s.error());
    return static_cast<std::int64_t>(s->size);
}

Result<std::uint32_t> SnapshotFiles::read_locked(OpenFile& f, std::uint64_t offset,
                                                 std::span<std::byte> buffer) {
    // Comes before the folder check, so a folder opened for attributes alone reports
    // ERROR_ACCESS_DENIED and one opened for reading ERROR_INVALID_FUNCTION.
    if (!f.reads) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (f.file->is_directory() && f.stream.empty())
        return fail(error(win32::ERROR_INVALID_FUNCTION));
    auto s = f.file->stream(fs::attribute_data, f.stream);
    if (!s) return fail(s.error());
    // Reading at or past the end succeeds with 0 bytes. Otherwise the stream's end cuts the read:
    // 4096 bytes asked for at offset 40000 of a 40960-byte file give 960. The last limit keeps the
    // count within the 32-bit result.
    const std::size_t count = offset >= s->size ? 0
                                                : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      {buffer.size(), s->size - offset, 0xFFFFFFFFu}));
    const auto part = buffer.first(count);
    if (s->resident) {
        std::copy_n(s->value.begin() + static_cast<std::ptrdiff_t>(offset), count, part.begin());
    } else if (auto ok = f.reader->read_runs(s->runs, offset, part); !ok) {
        return fail(ok.error());
    }
    // read_at comes through here too, so a read at a given offset also moves the position that the
    // next read starts from. A failed read returns earlier and leaves it alone.
    f.position = offset + count;
    return static_cast<std::uint32_t>(count);
}

Result<std::uint32_t> SnapshotFiles::read_at(sys::Handle h, std::uint64_t offset,
                                             std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto f = find(h);
    if (!f) return fail(f.error());
    return read_locked(**f, offset, buffer);
}

Result<std::uint32_t> SnapshotFiles::read(sys::Handle h, std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    auto f = find(h);
    if (!f) return fail(f.error());
    return read_locked(**f, (*f)->position, buffer);
}

Result<std::int64_t> SnapshotFiles::seek(sys::Handle h, std::int64_t distance, sys::SeekFrom from) {
    std::uint64_t end = 0;
    {
        // The lock is limited to this block because size takes mutex_ itself, and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        auto f = find(h);
        if (!f) return fail(f.error());
    }
    auto length = size(h);
    if (!length) return fail(length.error());
    end = static_cast<std::uint64_t>(*length);
    std::lock_guard lock(mutex_);
    // Looked up again, since another thread may have closed the handle while the lock was free.
    auto f = find(h);
    if (!f) return fail(f.error());
    // A target past the end is accepted, and a read there returns 0 bytes. A negative one fails
    // before the position is touched: from 100, a distance of -200 leaves it at 100.
    auto target = seek_position((*f)->position, end, distance, from);
    if (!target) return fail(target.error());
    (*f)->position = *target;
    return static_cast<std::int64_t>(*target);
}

// Builds the whole listing at once: ".", "..", then the index entries in index order. One failure
// on the way drops all of it, so a caller does not see a partial listing.
Result<std::vector<sys::DirectoryEntryInfo>> SnapshotFiles::make_listing(const OpenFile& f) const {
    std::vector<sys::DirectoryEntryInfo> out;
    auto self = dot_entry(*f.file, ".");
    if (!self) return fail(self.error());
    out.push_back(std::move(*self));
    // The root is its own parent.
    auto parent = fs::record_of(f.parent) == f.file->record()
                      ? Result<fs::NtfsFile>(*f.file)
                      : fs::NtfsFile::load(*f.reader, fs::record_of(f.parent));
    if (!parent) return fail(parent.error());
    auto up = dot_entry(*parent, "..");
    if (!up) return fail(up.error());
    out.push_back(std::move(*up));
    auto entries = fs::index_entries(*f.reader, *f.file);
    if (!entries) return fail(entries.error());
    for (const fs::IndexEntry& e : *entries) {
        // A DOS name repeats a file its long name already lists.
        if (e.key.name_space == fs::dos_name_space || fs::is_metafile(e.reference)) continue;
        sys::DirectoryEntryInfo d;
        d.name = fs::utf8_name(e.key.name);
        d.attributes = listed_attributes(e.key);
        // Sizes, times and attributes come from the copy of the file name in the folder's index,
        // which spares loading a record for each entry.
        d.end_of_file = e.key.size;
        d.allocation_size = e.key.allocated_size;
        d.ea_size = (d.attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) ? e.key.reparse_tag : 0;
        d.file_id = static_cast<std::int64_t>(e.reference);
        d.last_write_time = e.key.last_write_time;
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<sys::DirectoryEntryInfo>> SnapshotFiles::directory_entries(
    sys::Handle h, std::uint32_t buffer_bytes) {
    std::lock_guard lock(mutex_);
    auto found = find(h);
    if (!found) return fail(found.error());
    OpenFile& f = **found;
    if (!f.file->is_directory() || !f.stream.empty())
        return fail(error(win32::ERROR_INVALID_PARAMETER));
    if (!f.reads) return fail(error(win32::ERROR_ACCESS_DENIED));
    if (buffer_bytes < sys::directory_entry_fixed_bytes) return fail(error(win32::ERROR_BAD_LENGTH));
    // Made once per handle and kept, so successive calls page through one listing; starting over
    // takes a new handle.
    if (!f.listing) {
        auto listing = make_listing(f);
        if (!listing) return fail(listing.error());
        f.listing = std::move(*listing);
    }
    if (f.listed == f.listing->size()) return fail(error(win32::ERROR_NO_MORE_FILES));
    // Whole records only, each starting at a multiple of 8 after the one before.
    std::vector<sys::DirectoryEntryInfo> out;
    std::size_t used = 0;
    while (f.listed < f.listing->size()) {
        const sys::DirectoryEntryInfo& e = (*f.listing)[f.listed];
        const std::size_t start = align8(used);
        // Entries are sized as they would lie in the caller's buffer: the fixed part plus 2 bytes
        // for each UTF-16 unit of the name, so "Link" adds 8. The padding before an entry counts,
        // but none is added after the last one.
        const std::size_t bytes = sys::directory_entry_fixed_bytes + 2 * utf16(e.name).size();
        // listed has not moved yet, so the entry that does not fit opens the next call's answer.
        if (start + bytes > buffer_bytes) break;
        out.push_back(e);
        used = start + bytes;
        ++f.listed;
    }
    // Even the next entry alone is too large for the buffer. Nothing was consumed, so a call with
    // a larger buffer carries on from the same entry.
    if (out.empty()) return fail(error(win32::ERROR_MORE_DATA));
    return out;
}

Result<sys::IoControlReply> SnapshotFiles::control(sys::Handle h, std::uint32_t code,
                                                   std::span<const std::byte> input,
                                                   std::uint32_t output_capacity) {
    std::lock_guard lock(mutex_);
    auto found = find(h);
    if (!found) return fail(found.error());
    const OpenFile& f = **found;
    // f.reads is not asked for here: a handle opened for attributes alone may query where the
    // clusters lie.
    if (code != sys::FSCTL_GET_RETRIEVAL_POINTERS) return fail(error(win32::ERROR_INVALID_FUNCTION));
    // A folder's clusters are those of its index; a file's those of the stream it opened.
    const bool folder = f.file->is_directory() && f.stream.empty();
    auto s = folder ? f.file->stream(fs::attribute_index_allocation, u"$I30")
                    : f.file->stream(fs::attribute_data, f.stream);
    if (!s) {
        // Also the answer for a folder that has no $INDEX_ALLOCATION attribute because its index
        // fits in its record.
        if (s.error().win32_code() == win32::ERROR_FILE_NOT_FOUND)
            return fail(error(win32::ERROR_HANDLE_EOF));  // nothing stored outside the record
        return fail(s.error());
    }
    return retrieval_pointers_answer(*s, input, output_capacity);
}

}  // namespace kd::emulated
