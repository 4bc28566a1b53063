// The emulated Windows machine: answers every seam call on Linux from its description.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/emulated/emulated_disks.h"
#include "platform/emulated/emulated_drives.h"
#include "platform/emulated/emulated_network.h"
#include "platform/emulated/emulated_shadow_copies.h"
#include "platform/emulated/emulated_volumes.h"
#include "platform/emulated/emulated_wmi.h"
#include "platform/emulated/fault_plan.h"
#include "platform/emulated/machine_clock.h"
#include "platform/emulated/machine_description.h"
#include "platform/emulated/snapshot_files.h"
#include "platform/emulated/terminal_console.h"
#include "platform/emulated/vdisk/virtual_disk_service.h"
#include "platform/sys.h"

namespace kd::emulated {

// Whether Windows refuses the last component of a path as a file name: control characters, the
// reserved punctuation, a trailing dot or space, or a device name (CON, NUL, COM1, ... with any
// extension). The machine answers ERROR_INVALID_NAME for such a new file or folder.
bool refused_file_name(std::string_view path);

class EmulatedHost : public sys::Host {
  public:
    explicit EmulatedHost(MachineDescription description);
    ~EmulatedHost() override;

    const MachineDescription& description() const { return description_; }
    // Machine time, and the sleeps the program asked for.
    const MachineClock& clock() const { return clock_; }

    std::string error_text(std::uint32_t hresult) override;

    Result<bool> token_elevated() override;
    Result<std::string> executable_path() override;
    Result<std::string> full_path_name(const std::string& path) override;
    std::uint32_t process_id() override;
    // The described computer and user names.
    Result<std::string> computer_name() override;
    Result<std::string> user_name() override;
    sys::SystemTime system_time() override;
    sys::SystemTime local_time() override;
    std::optional<std::string> environment(std::string_view name) override;
    // Sleeps the described share of `ms` (time_scale); machine time moves on by all of it.
    void sleep_ms(std::uint32_t ms) override;
    std::optional<std::string> injected_fault() override;
    std::uint32_t current_thread_id() override;
    // Cancels a file call of that thread waiting on a host that never answers.
    Result<void> cancel_synchronous_io(std::uint32_t thread_id) override;

    Result<sys::Handle> create_file(const std::string& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t disposition,
                                    std::uint32_t flags) override;
    Result<std::uint32_t> read_file(sys::Handle h, std::span<std::byte> buffer) override;
    Result<std::uint32_t> write_file(sys::Handle h, std::span<const std::byte> data) override;
    Result<std::int64_t> set_file_pointer(sys::Handle h, std::int64_t distance,
                                          sys::SeekFrom from) override;
    Result<void> set_end_of_file(sys::Handle h) override;
    Result<void> flush_file_buffers(sys::Handle h) override;
    Result<sys::FileBasicInfo> file_basic_info(sys::Handle h) override;
    Result<std::int64_t> file_size(sys::Handle h) override;
    void close_handle(sys::Handle h) override;
    // Positioned transfers, file-system controls, paths and GUIDs (emulated_host_files.cpp).
    Result<std::uint32_t> read_file_at(sys::Handle h, std::uint64_t offset,
                                       std::span<std::byte> buffer) override;
    Result<std::uint32_t> write_file_at(sys::Handle h, std::uint64_t offset,
                                        std::span<const std::byte> data) override;
    Result<sys::IoControlReply> device_io_control(sys::Handle h, std::uint32_t code,
                                                  std::span<const std::byte> input,
                                                  std::uint32_t output_capacity) override;
    Result<sys::FileAttributeData> file_attribute_data(const std::string& path) override;
    Result<void> create_directory(const std::string& path) override;
    Result<std::uint32_t> file_type(sys::Handle h) override;
    Result<sys::FileIdentity> file_identity(sys::Handle h) override;
    Result<void> move_file(const std::string& from, const std::string& to) override;
    Result<void> replace_file(const std::string& from, const std::string& to) override;
    Result<void> delete_file(const std::string& path) override;
    Result<void> remove_directory(const std::string& path) override;
    Result<std::vector<sys::FindData>> list_directory(const std::string& folder) override;
    Result<sys::Guid> co_create_guid() override;
    // Folder listings of files on shadow copies, and the process's privileges
    // (emulated_host_snapshot_files.cpp).
    Result<std::vector<sys::DirectoryEntryInfo>> directory_entries(
        sys::Handle h, std::uint32_t buffer_bytes) override;
    Result<void> enable_privilege(const std::string& name) override;

    // Drive letters and the shares of other hosts (emulated_host_network.cpp).
    std::uint32_t logical_drives() override;
    std::uint32_t drive_type(const std::string& root) override;
    Result<std::string> network_connection(const std::string& local_name,
                                           std::uint32_t capacity) override;
    sys::ShareEnumAnswer net_share_enum(const std::string& server) override;

    // Volumes (emulated_host_volumes.cpp).
    Result<sys::Handle> find_first_volume(std::span<char16_t> name) override;
    Result<void> find_next_volume(sys::Handle find, std::span<char16_t> name) override;
    void find_volume_close(sys::Handle find) override;
    Result<void> get_volume_information(const std::string& root, std::span<char16_t> label,
                                        std::span<char16_t> file_system) override;
    Result<sys::DiskFreeSpace> get_disk_free_space(const std::string& folder) override;
    Result<void> get_volume_path_names(const std::string& volume_name, std::span<char16_t> names,
                                       std::uint32_t& return_length) override;

    // The virtual disk service (emulated_host_vdisk.cpp).
    Result<sys::Handle> create_virtual_disk(
        const sys::VirtualStorageType& type, const std::string& path, std::uint32_t access_mask,
        std::uint32_t flags, std::uint32_t provider_flags,
        const sys::CreateVirtualDiskParameters& parameters) override;
    Result<sys::Handle> open_virtual_disk(const sys::VirtualStorageType& type,
                                          const std::string& path, std::uint32_t access_mask,
                                          std::uint32_t flags,
                                          const sys::OpenVirtualDiskParameters& parameters) override;
    Result<void> attach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                     std::uint32_t provider_flags) override;
    Result<void> get_virtual_disk_physical_path(sys::Handle h, std::span<char16_t> path,
                                                std::uint32_t& path_size_bytes) override;
    using sys::Host::get_virtual_disk_information;
    Result<std::uint32_t> get_virtual_disk_information(sys::Handle h, std::span<std::byte> info,
                                                       std::uint32_t& info_size_bytes) override;
    Result<void> detach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                     std::uint32_t provider_flags) override;
    Result<std::vector<sys::StorageDependency>> storage_dependencies(sys::Handle disk) override;

    sys::Wmi& wmi() override { return wmi_; }

    sys::Handle std_handle(sys::StdHandle which) override;
    Result<std::uint32_t> get_console_mode(sys::Handle h) override;
    Result<void> set_console_mode(sys::Handle h, std::uint32_t mode) override;
    std::uint32_t console_output_cp() override;
    Result<void> set_console_output_cp(std::uint32_t code_page) override;
    Result<sys::ScreenBufferInfo> screen_buffer_info(sys::Handle h) override;
    Result<sys::InputRecord> read_console_input(sys::Handle h) override;
    // The wait takes the described share of its length (time_scale); one that runs out moves
    // machine time on by all of it.
    Result<bool> wait_for_console_input(sys::Handle h, std::uint32_t timeout_ms) override;
    Result<std::uint32_t> pending_console_input(sys::Handle h) override;
    Result<void> flush_console_input(sys::Handle h) override;
    Result<void> set_console_ctrl_handler(sys::CtrlHandler handler, bool add) override;
    Result<void> write_text(sys::Handle h, std::string_view utf8) override;

  private:
    struct OpenFile {
        // Whether an access mask asks for the data, by generic or specific rights.
        static bool reads_data(std::uint32_t access) {
            return (access & (sys::GENERIC_READ | sys::GENERIC_ALL | sys::FILE_READ_DATA)) != 0;
        }
        static bool writes_data(std::uint32_t access) {
            return (access & (sys::GENERIC_WRITE | sys::GENERIC_ALL | sys::FILE_WRITE_DATA)) != 0;
        }
        bool reads() const { return reads_data(access); }
        bool writes() const { return writes_data(access); }

        int fd = -1;
        std::string path;
        std::uint32_t access = 0;
        std::uint32_t flags = 0;
        std::filesystem::path fault_path;  // the file as faults name it (none: a standard handle)
        std::int64_t opened_us = 0;        // machine time of the open
        std::uint32_t share = 0;           // FILE_SHARE_* granted to other handles
        dev_t device = 0;                  // the file's identity, for the sharing rules
        ino_t inode = 0;
        std::uint32_t sector = 512;  // the alignment unbuffered transfers keep
        bool unbuffered() const { return (flags & sys::FILE_FLAG_NO_BUFFERING) != 0; }
    };

    // Standard handles are fixed small values; files count up from here.
    static constexpr sys::Handle first_file_handle = 0x100;

    Result<OpenFile> find(sys::Handle h);
    // A handle of this process on the entry at `native` (or, for a folder, on anything inside
    // it) that keeps it from being renamed or deleted: Windows answers the error returned.
    std::optional<std::uint32_t> held_open(const std::string& native);
    // As find, for a call that needs the file reached (a network outage may prevent it).
    Result<OpenFile> find_reachable(sys::Handle h);
    // The bytes a transfer on a file may move, after the machine's faults.
    Result<std::size_t> file_transfer(const OpenFile& f, TransferKind kind, std::uint64_t offset,
                                      std::size_t length);
    // Whether an allowed write on a file is acknowledged without being stored.
    bool drops_write(const OpenFile& f, std::uint64_t offset, std::size_t length);
    // File-system controls on an open file (emulated_host_fsctl.cpp).
    Result<sys::IoControlReply> file_system_control(const OpenFile& file, std::uint32_t code,
                                                    std::span<const std::byte> input,
                                                    std::uint32_t output_capacity);
    // What a path asks of the folder it names: only its metadata, or its contents (a listing,
    // an open).
    enum class PathUse { Metadata, Contents };
    // The native path a path of the machine leads to: a drive letter's folder, a share's folder
    // for a UNC path (waiting for ever on a host that never answers), else the path itself with
    // native separators. Fails as Windows does for an unknown host or share, a drive without a
    // medium, a share that fails, and a denied folder (its metadata stays readable).
    Result<std::string> machine_path(const std::string& path, PathUse use);
    // Whether the path starts with a drive letter the machine has, or is a UNC path.
    bool names_drive_or_share(const std::string& path) const;
    // The reparse tag of a native symbolic link: a junction if the machine says so.
    std::uint32_t reparse_tag_of(const std::string& native) const;
    // The POSIX descriptor behind a standard handle, or -1.
    static int std_fd(sys::Handle h);

    MachineDescription description_;
    MachineClock clock_{description_.time_scale};
    FaultPlan faults_{description_.faults, clock_};
    TerminalConsole console_;
    EmulatedWmi wmi_;
    std::mutex mutex_;
    std::map<sys::Handle, OpenFile> files_;
    // Shared by every emulated host of the process, so a handle kept across a test's host swap
    // never names another host's file.
    static std::atomic<sys::Handle> next_handle_;
    // Other hosts and their shares; drive letters (emulated_network.cpp, emulated_drives.cpp).
    EmulatedNetwork network_{description_};
    EmulatedDrives drives_{description_};
    // The physical disks: "\\.\PhysicalDriveN" paths and their handles (emulated_disks.cpp).
    EmulatedDisks disks_{description_, faults_};
    // The volumes on those disks: "\\?\Volume{GUID}" paths and their handles
    // (emulated_volumes.cpp).
    EmulatedVolumes volumes_{description_, disks_};
    // Shadow copies of those volumes, made through WMI (emulated_shadow_copies.cpp).
    EmulatedShadowCopies shadow_copies_{description_, disks_, volumes_};
    // Whether the process has enabled its backup privilege (enable_privilege).
    std::atomic<bool> backup_privilege_enabled_{false};
    // Files and folders on those shadow copies, read from the volumes' NTFS structures
    // (snapshot_files.cpp).
    SnapshotFiles snapshot_files_{
        [this](std::uint32_t number, std::uint64_t offset, std::span<std::byte> buffer) {
            return shadow_copies_.read_frozen(number, offset, buffer);
        },
        [this] { return backup_privilege_enabled_.load(); },
        [this] { return description_.elevation == Elevation::Elevated; }};
    // Virtual disks, attached as more of those disks (vdisk/virtual_disk_service.cpp).
    VirtualDiskService vdisks_{disks_, description_, faults_};
};

// Maps a path as a Windows user types it to the native path of the emulated machine.
std::string native_path(const std::string& path);

}  // namespace kd::emulated
