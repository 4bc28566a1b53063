/*
 * Gathers a file's attributes from its MFT records and answers from them: times, attribute bits,
 * reparse tag and streams. NtfsFile::load reads the base record and, if that holds an attribute
 * list, adds the attributes of the extension records the list names. The other methods then only
 * search that one vector. NtfsFile::stream joins matching extents into a single run list, which
 * read_stream turns into bytes. Structures that contradict themselves fail with
 * unrecognized_volume(), while a missing record or stream is ERROR_FILE_NOT_FOUND.
 */
#include "platform/emulated/fs/ntfs_file.h"

#include <algorithm>
#include <set>

#include "platform/byte_order.h"

namespace kd::emulated::fs {
namespace {

using bytes::field_le;

constexpr std::uint16_t record_in_use = 0x01;
constexpr std::uint16_t record_is_directory = 0x02;
// The bits of $STANDARD_INFORMATION that are NTFS's own bookkeeping, not file attributes.
constexpr std::uint32_t internal_attribute_bits = 0x30000000u;
constexpr std::uint32_t directory_attribute = 0x10;
constexpr std::uint32_t reparse_point_attribute = 0x400;
constexpr std::uint32_t normal_attribute = 0x80;
// Bounds on what one file may spread over: an attribute list of this size names far more
// extension records than any real file has.
constexpr std::uint64_t attribute_list_limit = 1u << 20;
// Compared with the number of distinct extension records, not of list entries: 4096 records pass,
// 4097 fail before any of them is read.
constexpr std::size_t extension_record_limit = 4096;

Error not_found() {
    return win32_error(win32::ERROR_FILE_NOT_FOUND);
}

// The decoded attributes of one record whose fixups are applied.
Result<std::vector<Attribute>> decoded_attributes(std::span<const std::byte> record) {
    auto raw = attributes_of(record);
    if (!raw) return fail(raw.error());
    std::vector<Attribute> out;
    for (const NtfsAttribute& a : *raw) {
        auto decoded = decode_attribute(a.bytes);
        // One attribute that does not decode fails the whole record, so callers never work from a
        // partial set.
        if (!decoded) return fail(decoded.error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace

Result<FileName> decode_file_name(std::span<const std::byte> v) {
    // The fixed part takes 0x42 bytes and the name follows it. This check covers the fixed-offset
    // reads below and keeps the subtraction in the name check from wrapping.
    if (v.size() < 0x42) return fail(unrecognized_volume());
    FileName f;
    f.parent = field_le<std::uint64_t>(v, 0x00);
    f.creation_time = field_le<std::int64_t>(v, 0x08);
    f.last_write_time = field_le<std::int64_t>(v, 0x10);
    f.change_time = field_le<std::int64_t>(v, 0x18);
    f.last_access_time = field_le<std::int64_t>(v, 0x20);
    f.allocated_size = field_le<std::uint64_t>(v, 0x28);
    f.size = field_le<std::uint64_t>(v, 0x30);
    f.flags = field_le<std::uint32_t>(v, 0x38);
    f.reparse_tag = field_le<std::uint32_t>(v, 0x3C);
    const std::size_t units = field_le<std::uint8_t>(v, 0x40);
    f.name_space = field_le<std::uint8_t>(v, 0x41);
    // The length counts UTF-16 units, not bytes: a value of 0x4C bytes has 10 bytes after the
    // fixed part, so at most 5 units. An empty name is refused; bytes left over after the name are
    // ignored.
    if (units == 0 || (v.size() - 0x42) / 2 < units) return fail(unrecognized_volume());
    f.name.resize(units);
    for (std::size_t i = 0; i < units; ++i)
        f.name[i] = static_cast<char16_t>(field_le<std::uint16_t>(v, 0x42 + 2 * i));
    return f;
}

Result<NtfsFile> NtfsFile::load(const NtfsReader& reader, std::uint64_t record) {
    auto base = reader.mft_record(record);
    if (!base) return fail(base.error());
    const auto flags = field_le<std::uint16_t>(*base, 0x16);
    // The field at 0x20 refers to the base record and is zero in a base record itself.
    if (!(flags & record_in_use) || field_le<std::uint64_t>(*base, 0x20) != 0)
        return fail(not_found());
    NtfsFile file;
    file.record_ = record;
    file.sequence_ = field_le<std::uint16_t>(*base, 0x10);
    file.directory_ = (flags & record_is_directory) != 0;
    auto attributes = decoded_attributes(*base);
    if (!attributes) return fail(attributes.error());
    file.attributes_ = std::move(*attributes);

    const auto list = std::ranges::find(file.attributes_, attribute_attribute_list, &Attribute::type);
    // Without a list, the base record holds all the attributes.
    if (list == file.attributes_.end()) return file;
    std::vector<std::byte> list_value;
    if (list->non_resident) {
        // Built by hand from the one list attribute in the base record: the extension records are
        // not known until the list is decoded.
        NtfsStream s{false, {}, list->runs, list->data_size, list->allocated_size, list->flags};
        auto bytes = read_stream(reader, s, attribute_list_limit);
        if (!bytes) return fail(bytes.error());
        list_value = std::move(*bytes);
    } else {
        list_value = list->value;
    }
    auto entries = decode_attribute_list(list_value);
    if (!entries) return fail(entries.error());
    // A set, because a record holding several attributes is named by several entries. Loading it
    // twice would add its attributes twice, and stream() would then refuse the repeated extents.
    // For record 40, entries naming 40, 57, 57 and 61 load only 57 and 61, since the attributes of
    // 40 are already here.
    std::set<std::uint64_t> extensions;
    for (const AttributeListEntry& e : *entries)
        if (e.record != record) extensions.insert(e.record);
    if (extensions.size() > extension_record_limit) return fail(unrecognized_volume());
    // The records are read in order of number, which need not be the order of a stream's extents;
    // stream() sorts those. `list` must not be used in this loop, as push_back may reallocate
    // attributes_ and leave it dangling.
    for (std::uint64_t number : extensions) {
        auto extension = reader.mft_record(number);
        if (!extension) return fail(extension.error());
        // An extension record names its base record; anything else is not this file's.
        if (!(field_le<std::uint16_t>(*extension, 0x16) & record_in_use) ||
            record_of(field_le<std::uint64_t>(*extension, 0x20)) != record)
            return fail(unrecognized_volume());
        auto more = decoded_attributes(*extension);
        if (!more) return fail(more.error());
        for (Attribute& a : *more)
            file.attributes_.push_back(std::move(a));
    }
    return file;
}

Result<StandardInformation> NtfsFile::standard_information() const {
    const auto a = std::ranges::find(attributes_, attribute_standard_information, &Attribute::type);
    // Four 8-byte times and the 4-byte attribute bits make 36 bytes; a longer value is accepted
    // and its rest ignored.
    if (a == attributes_.end() || a->non_resident || a->value.size() < 36)
        return fail(unrecognized_volume());
    StandardInformation s;
    s.creation_time = field_le<std::int64_t>(a->value, 0);
    s.last_write_time = field_le<std::int64_t>(a->value, 8);
    s.change_time = field_le<std::int64_t>(a->value, 16);
    s.last_access_time = field_le<std::int64_t>(a->value, 24);
    s.attributes = field_le<std::uint32_t>(a->value, 32);
    return s;
}

std::optional<std::uint32_t> NtfsFile::reparse_tag() const {
    const auto a = std::ranges::find(attributes_, attribute_reparse_point, &Attribute::type);
    // The tag is the first four bytes of the value. A value without room for it gives no tag, not
    // an error.
    if (a == attributes_.end() || a->non_resident || a->value.size() < 4) return std::nullopt;
    return field_le<std::uint32_t>(a->value, 0);
}

Result<std::uint32_t> NtfsFile::windows_attributes() const {
    auto si = standard_information();
    if (!si) return fail(si.error());
    std::uint32_t attributes = si->attributes & ~internal_attribute_bits;
    if (directory_) attributes |= directory_attribute;
    if (reparse_tag()) attributes |= reparse_point_attribute;
    // The normal bit has a meaning only when it stands alone. 0xA0 therefore becomes 0x20, 0x80
    // stays as it is, and 0 is reported as 0x80 by the return below.
    if (attributes != normal_attribute) attributes &= ~normal_attribute;
    return attributes == 0 ? normal_attribute : attributes;
}

Result<NtfsStream> NtfsFile::stream(std::uint32_t type, const std::u16string& name) const {
    // Pointers into attributes_, so that the sort below reorders them without touching the file's
    // own order or copying run lists.
    std::vector<const Attribute*> extents;
    for (const Attribute& a : attributes_)
        if (a.type == type && a.name == name) extents.push_back(&a);
    if (extents.empty()) return fail(not_found());
    if (!extents.front()->non_resident) {
        // A resident value cannot be split into extents, so a second match means the records
        // disagree.
        if (extents.size() != 1) return fail(unrecognized_volume());
        const Attribute& a = *extents.front();
        return NtfsStream{true, a.value, {}, a.value.size(), a.value.size(), a.flags};
    }
    // Extents are gathered in record order; the join below needs them in VCN order.
    std::ranges::sort(extents, {}, &Attribute::first_vcn);
    NtfsStream s;
    const Attribute& first = *extents.front();
    // The sizes are meaningful only in the extent at VCN 0. The first pass of the loop checks that
    // this is that extent, and a failure there discards `s`.
    s.size = first.data_size;
    s.allocated_size = first.allocated_size;
    s.flags = first.flags;
    std::uint64_t next_vcn = 0;
    for (const Attribute* a : extents) {
        // Extents follow each other without gaps or overlaps, all non-resident.
        if (!a->non_resident || a->first_vcn != next_vcn) return fail(unrecognized_volume());
        s.runs.insert(s.runs.end(), a->runs.begin(), a->runs.end());
        // last_vcn is inclusive. Extents 0..99 and 100..149 join, as next_vcn is 100 when the
        // second is checked; a second extent starting at 90 or 110 is refused.
        next_vcn = a->last_vcn + 1;
    }
    return s;
}

Result<std::vector<std::byte>> read_stream(const NtfsReader& reader, const NtfsStream& stream,
                                           std::uint64_t limit) {
    if (stream.resident) return stream.value;
    // Tested before the buffer is made, so that a huge size read from the disk fails here and not
    // in the allocation.
    if (stream.size > limit) return fail(unrecognized_volume());
    std::vector<std::byte> out(static_cast<std::size_t>(stream.size));
    if (auto ok = reader.read_runs(stream.runs, 0, out); !ok) return fail(ok.error());
    return out;
}

}  // namespace kd::emulated::fs
