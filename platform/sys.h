// The seam: the Windows services the program uses, with their Windows semantics, in C++ form.
// The active host answers them: the real system on Windows, the emulated machine elsewhere.
// Every operation has a default that fails with ERROR_CALL_NOT_IMPLEMENTED, so a test double
// overrides only what it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/wmi.h"

namespace kd::sys {

// An opaque handle value as the host hands it out.
using Handle = std::uintptr_t;
inline constexpr Handle invalid_handle = ~Handle{0};

// CreateFileW parameters.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;
// Every other handle may read, write and delete: what a file that stays open for long takes.
inline constexpr std::uint32_t share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
inline constexpr std::uint32_t FILE_TYPE_UNKNOWN = 0x0;
inline constexpr std::uint32_t FILE_TYPE_DISK = 0x1;
inline constexpr std::uint32_t FILE_TYPE_CHAR = 0x2;
inline constexpr std::uint32_t FILE_TYPE_PIPE = 0x3;
inline constexpr std::uint32_t CREATE_NEW = 1;
inline constexpr std::uint32_t CREATE_ALWAYS = 2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t OPEN_ALWAYS = 4;
inline constexpr std::uint32_t TRUNCATE_EXISTING = 5;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr std::uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// Opens a reparse point (a junction, a symbolic link) itself instead of what it points to.
inline constexpr std::uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
// Specific access rights, and the generic file masks built from them.
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000u;
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_READ_EA = 0x8;
inline constexpr std::uint32_t FILE_WRITE_EA = 0x10;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr std::uint32_t FILE_GENERIC_READ = 0x00120089u;
inline constexpr std::uint32_t FILE_GENERIC_WRITE = 0x00120116u;

enum class SeekFrom : std::uint32_t { Begin = 0, Current = 1, End = 2 };

// Console modes.
inline constexpr std::uint32_t ENABLE_PROCESSED_INPUT = 0x1;
inline constexpr std::uint32_t ENABLE_LINE_INPUT = 0x2;
inline constexpr std::uint32_t ENABLE_ECHO_INPUT = 0x4;
inline constexpr std::uint32_t ENABLE_WINDOW_INPUT = 0x8;
inline constexpr std::uint32_t ENABLE_VIRTUAL_TERMINAL_INPUT = 0x200;
inline constexpr std::uint32_t ENABLE_PROCESSED_OUTPUT = 0x1;
inline constexpr std::uint32_t ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x4;
inline constexpr std::uint32_t CP_UTF8 = 65001;

// Console control events.
inline constexpr std::uint32_t CTRL_C_EVENT = 0;
inline constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
inline constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
inline constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

enum class StdHandle { Input, Output, Error };

struct Coord {
    std::int16_t x = 0;
    std::int16_t y = 0;
};
struct SmallRect {
    std::int16_t left = 0, top = 0, right = 0, bottom = 0;
};
struct ScreenBufferInfo {
    Coord size;
    Coord cursor;
    SmallRect window;
};

// One console input record, as ReadConsoleInputW delivers it (the kinds the program reads).
struct InputRecord {
    enum Kind : std::uint16_t { Key = 0x1, Mouse = 0x2, WindowBufferSize = 0x4, Menu = 0x8, Focus = 0x10 };
    Kind kind = Key;
    bool key_down = false;
    std::uint16_t repeat_count = 1;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    char16_t unicode_char = 0;
    std::uint32_t control_state = 0;
    Coord buffer_size;  // WindowBufferSize events
};

// Returns true when the event was handled (as a Windows HandlerRoutine returning TRUE).
using CtrlHandler = bool (*)(std::uint32_t event);

struct SystemTime {
    std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
    std::uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// File attributes (GetFileAttributesExW, WIN32_FIND_DATAW).
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// File-system control codes (DeviceIoControl on a file handle).
inline constexpr std::uint32_t FSCTL_SET_SPARSE = 0x000900C4;              // no input, no output
inline constexpr std::uint32_t FSCTL_QUERY_ALLOCATED_RANGES = 0x000940CF;  // see below
// FILE_ALLOCATED_RANGE_BUFFER: the input (the range asked about) and each output entry, 16 bytes:
// a little-endian 64-bit file offset, then a little-endian 64-bit length.
inline constexpr std::size_t allocated_range_entry_bytes = 16;
// On a volume handle: STARTING_LCN_INPUT_BUFFER in (a 64-bit starting cluster), then
// VOLUME_BITMAP_BUFFER out: StartingLcn (64-bit, rounded down to a multiple of 8), BitmapSize
// (64-bit, clusters from StartingLcn to the volume's end), then the bitmap bytes. A buffer too
// small for the rest answers the part that fits with ERROR_MORE_DATA.
inline constexpr std::uint32_t FSCTL_GET_VOLUME_BITMAP = 0x0009006F;
// On a file handle: STARTING_VCN_INPUT_BUFFER in (a 64-bit starting virtual cluster), then
// RETRIEVAL_POINTERS_BUFFER out: ExtentCount (32-bit, padded to 8), StartingVcn (64-bit), then
// ExtentCount pairs of NextVcn and Lcn (64-bit each; Lcn -1 for a hole). ERROR_MORE_DATA when the
// extents do not all fit; ERROR_HANDLE_EOF when the file has no clusters (resident data) or the
// starting cluster is past its end.
inline constexpr std::uint32_t FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;
// Reparse tags: the bit that marks a name surrogate (symbolic link, junction), and the two tags
// a folder commonly carries.
inline constexpr std::uint32_t IO_REPARSE_TAG_NAME_SURROGATE_BIT = 0x20000000u;
inline constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
inline constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// The answer of DeviceIoControl: the bytes returned, and whether the call reported
// ERROR_MORE_DATA (the output buffer was filled and more entries remain), which Windows signals
// as a failure that still returns data.
struct IoControlReply {
    std::vector<std::byte> output;
    bool more_data = false;
};

// Volumes. MAX_PATH + 1 wide characters: the buffer size the program offers for a volume name,
// a label and a file-system name.
inline constexpr std::size_t volume_text_chars = 261;

// GetDiskFreeSpaceExW.
struct DiskFreeSpace {
    std::uint64_t free_to_caller = 0;
    std::uint64_t total = 0;
    std::uint64_t total_free = 0;
};

// A GUID in its Windows layout (Data1..Data3 as numbers, Data4 as bytes).
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// What GetFileAttributesExW (GetFileExInfoStandard) tells about a path.
struct FileAttributeData {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;  // files only
    // The reparse tag of a reparse point (FILE_ATTRIBUTE_REPARSE_POINT), else 0. Windows keeps it
    // out of GetFileAttributesExW: the host asks FindFirstFileW on the path for it.
    std::uint32_t reparse_tag = 0;
};

// An open file's identity (GetFileInformationByHandle): two handles on one file, by whatever
// path each was opened, answer alike.
struct FileIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One file a virtual disk depends on (STORAGE_DEPENDENCY_INFO_TYPE_2).
struct StorageDependency {
    std::uint32_t ancestor_level = 0;  // 1: the file the disk was attached from; 2...: parents
    std::string host_volume;           // HostVolumeName ("\\?\Volume{...}\")
    std::string relative_path;         // DependentVolumeRelativePath ("\folder\disk.vhdx")
};

// One entry of a folder listing (FindFirstFileW / FindNextFileW, without "." and "..").
struct FindData {
    std::string name;  // the final component, UTF-8
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    // The reparse tag (dwReserved0) of an entry with FILE_ATTRIBUTE_REPARSE_POINT, else 0.
    std::uint32_t reparse_tag = 0;
};

// One entry of GetFileInformationByHandleEx(FileIdBothDirectoryInfo), decoded. On Windows each
// record takes 104 bytes plus the UTF-16 name, rounded up to 8; a listing answers as many whole
// records as fit the caller's buffer.
struct DirectoryEntryInfo {
    std::string name;  // UTF-8
    std::uint32_t attributes = 0;
    std::uint64_t end_of_file = 0;
    std::uint64_t allocation_size = 0;
    std::uint32_t ea_size = 0;  // the reparse tag, for an entry with FILE_ATTRIBUTE_REPARSE_POINT
    std::int64_t file_id = 0;
    std::int64_t last_write_time = 0;
};
inline constexpr std::size_t directory_entry_fixed_bytes = 104;

// Drive types (GetDriveTypeW).
inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;
inline constexpr std::uint32_t DRIVE_FIXED = 3;
inline constexpr std::uint32_t DRIVE_REMOTE = 4;
inline constexpr std::uint32_t DRIVE_CDROM = 5;
inline constexpr std::uint32_t DRIVE_RAMDISK = 6;

// One SHARE_INFO_1 of NetShareEnum, decoded.
struct ShareInfo1 {
    std::string name;    // UTF-8; empty when the system gave none
    std::uint32_t type = 0;  // STYPE_*: the low bits the kind (0 disk tree), 0x80000000 special
    std::string remark;  // UTF-8; empty when the system gave none
};
inline constexpr std::uint32_t STYPE_DISKTREE = 0;
inline constexpr std::uint32_t STYPE_SPECIAL = 0x80000000u;
// What NetShareEnum answered: its status (NERR_Success 0, or a Win32 / NERR code) and, when 0,
// the entries (the buffer the system allocates is freed by the host before returning).
struct ShareEnumAnswer {
    std::uint32_t status = 0;
    std::vector<ShareInfo1> shares;
};

// Times in 100 ns units since 1601-01-01 UTC (FILETIME).
struct FileBasicInfo {
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::uint32_t attributes = 0;
};

// The storage type of a virtual disk (VIRTUAL_STORAGE_TYPE; constants in platform/virtual_disk.h).
struct VirtualStorageType {
    std::uint32_t device_id = 0;
    Guid vendor_id;
};

// CREATE_VIRTUAL_DISK_PARAMETERS, version 2. Paths are UTF-8; an empty one is passed as none.
struct CreateVirtualDiskParameters {
    Guid unique_id;
    std::uint64_t maximum_size = 0;
    std::uint32_t block_size_in_bytes = 0;  // 0: the provider's default
    std::uint32_t sector_size_in_bytes = 0;
    std::uint32_t physical_sector_size_in_bytes = 0;
    std::string parent_path;
    std::string source_path;
    std::uint32_t open_flags = 0;
    VirtualStorageType parent_virtual_storage_type;
    VirtualStorageType source_virtual_storage_type;
    Guid resiliency_guid;
};

// OPEN_VIRTUAL_DISK_PARAMETERS. Version 1 carries the read-write depth and goes with an access
// mask; version 2 (what a VHDX needs) goes with VIRTUAL_DISK_ACCESS_NONE and says instead
// whether the handle only reads information and whether the file is opened read-only.
struct OpenVirtualDiskParameters {
    std::uint32_t version = 1;
    std::uint32_t rw_depth = 1;  // version 1: OPEN_VIRTUAL_DISK_RW_DEPTH_DEFAULT
    bool get_info_only = false;  // version 2
    bool read_only = false;      // version 2
};

class Host {
public:
    virtual ~Host() = default;

    // --- errors
    // The system's message text for an HRESULT, without trailing line breaks; empty if none.
    virtual std::string error_text(std::uint32_t hresult);

    // --- process
    virtual Result<bool> token_elevated();  // OpenProcessToken + GetTokenInformation(TokenElevation)
    virtual Result<std::string> executable_path();
    // GetFullPathNameW: the path made absolute against the current directory, with "." and
    // ".." resolved.
    virtual Result<std::string> full_path_name(const std::string& path);
    virtual std::uint32_t process_id();
    // GetComputerNameExW(ComputerNameNetBIOS) and GetUserNameW.
    virtual Result<std::string> computer_name();
    virtual Result<std::string> user_name();
    virtual SystemTime system_time();  // UTC
    virtual SystemTime local_time();
    virtual std::optional<std::string> environment(std::string_view name);
    virtual void sleep_ms(std::uint32_t ms);
    // GetCurrentThreadId.
    virtual std::uint32_t current_thread_id();
    // CancelSynchronousIo on the thread (opened with THREAD_TERMINATE): its pending synchronous
    // call (a file call on a network path that does not answer) fails with
    // ERROR_OPERATION_ABORTED; ERROR_NOT_FOUND when it has none.
    virtual Result<void> cancel_synchronous_io(std::uint32_t thread_id);
    // A fault the machine description asks the program to raise (test hook): "main" or
    // "thread", or nothing.
    virtual std::optional<std::string> injected_fault();
    // Routes faults the runtime would otherwise end the process with (an unhandled structured
    // exception on Windows) to `on_fault` with a description of the fault.
    virtual void install_crash_filter(void (*on_fault)(const std::string& description));

    // --- files and devices (paths are UTF-8; separators \ and / alike)
    virtual Result<Handle> create_file(const std::string& path, std::uint32_t access,
                                       std::uint32_t share, std::uint32_t disposition,
                                       std::uint32_t flags);
    virtual Result<std::uint32_t> read_file(Handle h, std::span<std::byte> buffer);
    virtual Result<std::uint32_t> write_file(Handle h, std::span<const std::byte> data);
    virtual Result<std::int64_t> set_file_pointer(Handle h, std::int64_t distance, SeekFrom from);
    virtual Result<void> set_end_of_file(Handle h);
    virtual Result<void> flush_file_buffers(Handle h);
    virtual Result<FileBasicInfo> file_basic_info(Handle h);
    virtual Result<std::int64_t> file_size(Handle h);
    // GetFileType: FILE_TYPE_DISK for files and disks, FILE_TYPE_CHAR for a console or another
    // character device, FILE_TYPE_PIPE for a pipe or socket (whose reads may wait for ever).
    virtual Result<std::uint32_t> file_type(Handle h);
    // GetFileInformationByHandle: the volume serial number and the file index.
    virtual Result<FileIdentity> file_identity(Handle h);
    virtual void close_handle(Handle h);
    // Positioned transfers (ReadFile/WriteFile with an OVERLAPPED offset on a synchronous
    // handle): the bytes moved, which may be fewer than asked; a read at or past the end of the
    // file moves 0 bytes.
    virtual Result<std::uint32_t> read_file_at(Handle h, std::uint64_t offset,
                                               std::span<std::byte> buffer);
    virtual Result<std::uint32_t> write_file_at(Handle h, std::uint64_t offset,
                                                std::span<const std::byte> data);
    // DeviceIoControl with an output buffer of `output_capacity` bytes.
    virtual Result<IoControlReply> device_io_control(Handle h, std::uint32_t code,
                                                     std::span<const std::byte> input,
                                                     std::uint32_t output_capacity);
    // GetFileAttributesExW: fails with the Win32 error when the path cannot be looked up.
    virtual Result<FileAttributeData> file_attribute_data(const std::string& path);
    virtual Result<void> create_directory(const std::string& path);  // CreateDirectoryW
    // MoveFileExW with MOVEFILE_WRITE_THROUGH and without MOVEFILE_REPLACE_EXISTING: a file or
    // folder renamed on its volume; an existing `to` fails with ERROR_ALREADY_EXISTS, an open
    // handle that does not share deletion with ERROR_SHARING_VIOLATION.
    virtual Result<void> move_file(const std::string& from, const std::string& to);
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH: `from` takes the
    // name `to` in one step, replacing a file of that name, so a reader of `to` finds the old
    // file or the new one, never a part. A folder at `to` fails with ERROR_ACCESS_DENIED; either
    // name held open without shared deletion with ERROR_SHARING_VIOLATION.
    virtual Result<void> replace_file(const std::string& from, const std::string& to);
    virtual Result<void> delete_file(const std::string& path);       // DeleteFileW
    virtual Result<void> remove_directory(const std::string& path);  // RemoveDirectoryW (empty)
    // The entries of a folder (FindFirstFileW on "folder\*"), in the order the system gives.
    virtual Result<std::vector<FindData>> list_directory(const std::string& folder);
    virtual Result<Guid> co_create_guid();
    // GetFileInformationByHandleEx(FileIdBothDirectoryInfo) on a folder opened with
    // FILE_FLAG_BACKUP_SEMANTICS: the next entries that fit `buffer_bytes` ("." and ".." first,
    // as the file system lists them). Fails with ERROR_NO_MORE_FILES once the listing is done,
    // and with ERROR_MORE_DATA when not even one entry fits.
    virtual Result<std::vector<DirectoryEntryInfo>> directory_entries(Handle h,
                                                                     std::uint32_t buffer_bytes);
    // OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY) + LookupPrivilegeValueW +
    // AdjustTokenPrivileges(SE_PRIVILEGE_ENABLED) for one privilege ("SeBackupPrivilege").
    // A token that does not hold it fails with ERROR_NOT_ALL_ASSIGNED.
    virtual Result<void> enable_privilege(const std::string& name);

    // --- drives and network shares
    virtual std::uint32_t logical_drives();  // GetLogicalDrives: bit 0 is A:
    virtual std::uint32_t drive_type(const std::string& root);  // GetDriveTypeW on "X:\"
    // WNetGetConnectionW on "X:" into a buffer of `capacity` characters: the remote name.
    virtual Result<std::string> network_connection(const std::string& local_name,
                                                   std::uint32_t capacity);
    // NetShareEnum(server "\\host", level 1, MAX_PREFERRED_LENGTH, no resume handle). May block
    // as long as the server takes to answer.
    virtual ShareEnumAnswer net_share_enum(const std::string& server);

    // --- volumes. Names and paths are UTF-16 in buffers the caller offers, as the system fills
    // them; an empty span passes no buffer.
    // FindFirstVolumeW: the search handle (closed with find_volume_close); the first volume's
    // GUID path ("\\?\Volume{...}\") is left zero-terminated in `name`.
    virtual Result<Handle> find_first_volume(std::span<char16_t> name);
    // FindNextVolumeW; fails with ERROR_NO_MORE_FILES after the last volume.
    virtual Result<void> find_next_volume(Handle find, std::span<char16_t> name);
    virtual void find_volume_close(Handle find);
    // GetVolumeInformationW on a root path (trailing backslash): label and file-system name.
    virtual Result<void> get_volume_information(const std::string& root, std::span<char16_t> label,
                                                std::span<char16_t> file_system);
    // GetDiskFreeSpaceExW on a folder or volume root.
    virtual Result<DiskFreeSpace> get_disk_free_space(const std::string& folder);
    // GetVolumePathNamesForVolumeNameW: the volume's mount points as a list of zero-terminated
    // paths ending with an extra zero. `return_length` receives the characters copied or, when
    // the call fails with ERROR_MORE_DATA, the characters the whole list needs.
    virtual Result<void> get_volume_path_names(const std::string& volume_name,
                                               std::span<char16_t> names,
                                               std::uint32_t& return_length);

    // --- WMI (platform/wmi.h)
    virtual Wmi& wmi();

    // --- virtual disk service (virtdisk). A virtual disk handle is closed with close_handle,
    // which also ends an attachment made through it.
    // CreateVirtualDisk with version 2 parameters, no security descriptor, no overlapped.
    virtual Result<Handle> create_virtual_disk(const VirtualStorageType& type,
                                               const std::string& path, std::uint32_t access_mask,
                                               std::uint32_t flags, std::uint32_t provider_flags,
                                               const CreateVirtualDiskParameters& parameters);
    // OpenVirtualDisk with version 1 or 2 parameters.
    virtual Result<Handle> open_virtual_disk(const VirtualStorageType& type,
                                             const std::string& path, std::uint32_t access_mask,
                                             std::uint32_t flags,
                                             const OpenVirtualDiskParameters& parameters);
    // AttachVirtualDisk with version 1 parameters, no security descriptor, no overlapped.
    virtual Result<void> attach_virtual_disk(Handle h, std::uint32_t flags,
                                             std::uint32_t provider_flags);
    // GetVirtualDiskPhysicalPath into `path` (its size in bytes is the capacity offered; empty
    // passes no buffer). `path_size_bytes` receives the size the system reports, also when the
    // call fails with ERROR_INSUFFICIENT_BUFFER.
    virtual Result<void> get_virtual_disk_physical_path(Handle h, std::span<char16_t> path,
                                                        std::uint32_t& path_size_bytes);
    // GetVirtualDiskInformation: `info` is a GET_VIRTUAL_DISK_INFO whose version is set (layout
    // in platform/virtual_disk.h), filled in place; returns the bytes the answer used.
    // `info_size_bytes` receives the size the system reports, which is the size the answer needs
    // when the call fails with ERROR_INSUFFICIENT_BUFFER.
    virtual Result<std::uint32_t> get_virtual_disk_information(Handle h, std::span<std::byte> info,
                                                               std::uint32_t& info_size_bytes);
    Result<std::uint32_t> get_virtual_disk_information(Handle h, std::span<std::byte> info) {
        std::uint32_t size = 0;
        return get_virtual_disk_information(h, info, size);
    }
    virtual Result<void> detach_virtual_disk(Handle h, std::uint32_t flags,
                                             std::uint32_t provider_flags);
    // GetStorageDependencyInformation (GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES |
    // GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE, STORAGE_DEPENDENCY_INFO_VERSION_2) on a disk
    // handle: the files a virtual disk is backed by. A disk that is not a virtual disk fails
    // with ERROR_VIRTDISK_NOT_VIRTUAL_DISK.
    virtual Result<std::vector<StorageDependency>> storage_dependencies(Handle disk);

    // --- console
    virtual Handle std_handle(StdHandle which);
    virtual Result<std::uint32_t> get_console_mode(Handle h);
    virtual Result<void> set_console_mode(Handle h, std::uint32_t mode);
    virtual std::uint32_t console_output_cp();
    virtual Result<void> set_console_output_cp(std::uint32_t code_page);
    virtual Result<ScreenBufferInfo> screen_buffer_info(Handle h);
    virtual Result<InputRecord> read_console_input(Handle h);  // blocks for one record
    // WaitForSingleObject on a console input handle: true when input is pending, false when
    // `timeout_ms` passed first.
    virtual Result<bool> wait_for_console_input(Handle h, std::uint32_t timeout_ms);
    virtual Result<std::uint32_t> pending_console_input(Handle h);  // GetNumberOfConsoleInputEvents
    virtual Result<void> flush_console_input(Handle h);  // FlushConsoleInputBuffer
    virtual Result<void> set_console_ctrl_handler(CtrlHandler handler, bool add);
    // The one console writer: UTF-8 text to a standard handle (WriteConsoleW on a console,
    // WriteFile of the UTF-8 bytes otherwise).
    virtual Result<void> write_text(Handle h, std::string_view utf8);
};

// The active host. Installed once at start-up; tests may swap one in for a scope.
Host& host();
void install_host(std::unique_ptr<Host> h);
// The platform's own host (win32 on Windows, the emulated machine elsewhere), built from the
// environment. An emulated machine whose description cannot be read is an error.
Result<std::unique_ptr<Host>> make_platform_host();

// Installs a host for the lifetime of the object and puts the previous one back afterwards.
class ScopedHost {
public:
    explicit ScopedHost(std::unique_ptr<Host> h);
    ~ScopedHost();
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;
    Host& get() { return *current_; }

private:
    std::unique_ptr<Host> current_;
    Host* previous_;  // the host active before, owned elsewhere
};

// Owns a handle of the active host and closes it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle h) : h_(h) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    Handle get() const { return h_; }
    bool valid() const { return h_ != invalid_handle; }
    Handle release() {
        Handle h = h_;
        h_ = invalid_handle;
        return h;
    }
    void reset(Handle h = invalid_handle) {
        if (valid()) host().close_handle(h_);
        h_ = h;
    }

private:
    Handle h_ = invalid_handle;
};

}  // namespace kd::sys
