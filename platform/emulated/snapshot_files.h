// Files and folders on the machine's shadow copies, opened by path below a shadow copy device
// ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\Windows\Temp\x.tmp") and answered from the
// NTFS structures of the volume as it was when the shadow copy was made: basic information,
// folder listings (FileIdBothDirectoryInfo), the file's size and data, and
// FSCTL_GET_RETRIEVAL_POINTERS. A shadow copy is read-only, and "System Volume Information" is
// open only to a process that has enabled its backup privilege and asks for backup semantics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emulated/fs/ntfs_file.h"
#include "platform/emulated/fs/ntfs_reader.h"
#include "platform/sys.h"

namespace kd::emulated {

class SnapshotFiles {
  public:
    // Reads the frozen bytes of shadow copy N's volume: the whole range or an error.
    using ReadShadow =
        std::function<Result<void>(std::uint32_t number, std::uint64_t offset, std::span<std::byte>)>;
    // Whether the process may read what only backup programs may (its backup privilege is
    // enabled), and whether the process is elevated at all.
    using Permission = std::function<bool()>;

    SnapshotFiles(ReadShadow read, Permission backup_privilege, Permission elevated);

    // A path that names something below a shadow copy device: the device's N and the rest of
    // the path from its separator on ("\" for the root folder). Nothing for any other path
    // (the device itself included).
    static std::optional<std::pair<std::uint32_t, std::string>> split(std::string_view path);
    static bool owns(sys::Handle h);

    // CreateFileW: OPEN_EXISTING (or OPEN_ALWAYS of something that exists) with read access of
    // any kind; anything that would write fails with ERROR_WRITE_PROTECT. A folder needs
    // FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED). A name "file:stream" opens that
    // named stream. A junction or symbolic link is followed, as Windows does, unless
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself: its target lies outside the shadow
    // copy, which this machine cannot reach (ERROR_PATH_NOT_FOUND).
    Result<sys::Handle> open(std::uint32_t number, const std::string& below, std::uint32_t access,
                             std::uint32_t disposition, std::uint32_t flags);
    void close(sys::Handle h);
    Result<sys::FileBasicInfo> basic_info(sys::Handle h);
    Result<std::int64_t> size(sys::Handle h);
    Result<std::uint32_t> read_at(sys::Handle h, std::uint64_t offset, std::span<std::byte> buffer);
    Result<std::uint32_t> read(sys::Handle h, std::span<std::byte> buffer);
    Result<std::int64_t> seek(sys::Handle h, std::int64_t distance, sys::SeekFrom from);
    Result<std::vector<sys::DirectoryEntryInfo>> directory_entries(sys::Handle h,
                                                                   std::uint32_t buffer_bytes);
    Result<sys::IoControlReply> control(sys::Handle h, std::uint32_t code,
                                        std::span<const std::byte> input,
                                        std::uint32_t output_capacity);

  private:
    struct OpenFile {
        std::shared_ptr<const fs::NtfsReader> reader;
        std::shared_ptr<const fs::NtfsFile> file;
        std::uint64_t parent = 0;  // file reference of the folder it was found in
        std::u16string stream;     // the $DATA stream opened ("": the unnamed one)
        bool reads = false;
        std::uint64_t position = 0;
        // A folder's listing, made on the first call, and how far the calls have got.
        std::optional<std::vector<sys::DirectoryEntryInfo>> listing;
        std::size_t listed = 0;
    };
    Result<OpenFile*> find(sys::Handle h);  // with mutex_ held
    Result<std::vector<sys::DirectoryEntryInfo>> make_listing(const OpenFile& f) const;
    Result<std::uint32_t> read_locked(OpenFile& f, std::uint64_t offset, std::span<std::byte> buffer);

    ReadShadow read_;
    Permission backup_privilege_;
    Permission elevated_;
    std::mutex mutex_;
    std::map<sys::Handle, OpenFile> open_;
    static std::atomic<sys::Handle> next_handle_;
};

}  // namespace kd::emulated
