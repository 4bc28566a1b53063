// One NTFS file as its records describe it: the attributes of its base record and, when it has
// an $ATTRIBUTE_LIST, of its extension records, with each non-resident stream's extents joined.
// What Windows reports about a file comes from here: its attributes and times
// ($STANDARD_INFORMATION), its names ($FILE_NAME), its reparse tag ($REPARSE_POINT) and the
// clusters of its streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/fs/ntfs_attribute.h"
#include "platform/emulated/fs/ntfs_reader.h"

namespace kd::emulated::fs {

// A stream ($DATA, or an index allocation): resident bytes or runs, and its sizes.
struct NtfsStream {
    bool resident = false;
    std::vector<std::byte> value;  // resident
    std::vector<DataRun> runs;     // non-resident, VCN 0 onwards without gaps
    std::uint64_t size = 0;
    std::uint64_t allocated_size = 0;
    std::uint16_t flags = 0;  // attribute_sparse, attribute_compressed
};

// $STANDARD_INFORMATION: times (FILETIME) and the file attribute bits.
struct StandardInformation {
    std::int64_t creation_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::int64_t last_access_time = 0;
    std::uint32_t attributes = 0;
};

// A $FILE_NAME value (also the key of a folder's index entries).
struct FileName {
    std::uint64_t parent = 0;  // file reference
    std::int64_t creation_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::int64_t last_access_time = 0;
    std::uint64_t allocated_size = 0;
    std::uint64_t size = 0;
    std::uint32_t flags = 0;        // file attribute bits; 0x10000000: a folder
    std::uint32_t reparse_tag = 0;  // when flags has FILE_ATTRIBUTE_REPARSE_POINT
    std::uint8_t name_space = 0;    // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    std::u16string name;
};
inline constexpr std::uint8_t dos_name_space = 2;
inline constexpr std::uint32_t file_name_directory_flag = 0x10000000u;
Result<FileName> decode_file_name(std::span<const std::byte> value);

class NtfsFile {
  public:
    // MFT record `record` and its extension records. A record not in use, or an extension
    // record where a base record is asked for, is not found (ERROR_FILE_NOT_FOUND).
    static Result<NtfsFile> load(const NtfsReader& reader, std::uint64_t record);

    std::uint64_t record() const { return record_; }
    std::uint16_t sequence() const { return sequence_; }
    // The file reference (record and sequence), which Windows reports as the file ID.
    std::uint64_t reference() const { return record_ | std::uint64_t{sequence_} << 48; }
    bool is_directory() const { return directory_; }
    const std::vector<Attribute>& attributes() const { return attributes_; }

    Result<StandardInformation> standard_information() const;
    // The tag of the $REPARSE_POINT attribute, or nothing when the file has none.
    std::optional<std::uint32_t> reparse_tag() const;
    // The file attributes Windows reports: $STANDARD_INFORMATION's, with the directory and
    // reparse-point bits the records imply; FILE_ATTRIBUTE_NORMAL when none is set.
    Result<std::uint32_t> windows_attributes() const;
    // The stream of `type` and `name` (the unnamed $DATA: attribute_data, u""), its extents
    // joined; ERROR_FILE_NOT_FOUND when the file has none.
    Result<NtfsStream> stream(std::uint32_t type, const std::u16string& name) const;

  private:
    std::uint64_t record_ = 0;
    std::uint16_t sequence_ = 0;
    bool directory_ = false;
    std::vector<Attribute> attributes_;
};

// The bytes of a stream, whole: its resident value or its clusters, up to `limit` bytes (a
// larger stream fails).
Result<std::vector<std::byte>> read_stream(const NtfsReader& reader, const NtfsStream& stream,
                                           std::uint64_t limit);

}  // namespace kd::emulated::fs
