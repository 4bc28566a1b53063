// The real Windows behind the seam: each call is a thin pass-through to the Win32 API, with
// UTF-8 widened and narrowed at the boundary and failures reported as the system's error.
#pragma once

#include "platform/sys.h"

namespace kd::win32 {

// Implements sys::Host on the Win32 API, so that callers work with sys types and UTF-8 strings
// only. It declares no data members of its own: open files and disks exist only as the handles
// that create_file, create_virtual_disk and open_virtual_disk give out. Nothing here tracks those
// handles, so the caller owns each one, passes it to the other calls and ends it with
// close_handle. Calls that can fail answer with a Result, while simple queries such as process_id
// return a bare value. Some calls build on others, as set_end_of_file does on set_file_pointer.
class Win32Host : public sys::Host {
  public:
    std::string error_text(std::uint32_t hresult) override;

    // process (win32_process.cpp)
    Result<bool> token_elevated() override;
    Result<std::string> executable_path() override;
    // Works on the text alone: the file need not exist, and a relative path is resolved against
    // the process's current directory.
    Result<std::string> full_path_name(const std::string& path) override;
    std::uint32_t process_id() override;
    Result<std::string> computer_name() override;
    Result<std::string> user_name() override;
    // UTC; local_time applies the machine's time zone to the same clock.
    sys::SystemTime system_time() override;
    sys::SystemTime local_time() override;
    // No value means the variable could not be read, typically because it is not set; a variable
    // set to nothing gives an empty string.
    std::optional<std::string> environment(std::string_view name) override;
    void sleep_ms(std::uint32_t ms) override;
    // KORVADISK_INJECT_FAULT=main|thread: the way a smoke test reaches the crash report.
    std::optional<std::string> injected_fault() override;
    // An unhandled structured exception on any thread is described ("exception 0xC0000005
    // (access violation) ...") and handed to `on_fault`, which is expected to end the process;
    // should it return, the process ends with the exception code. (crash_filter.cpp)
    void install_crash_filter(void (*on_fault)(const std::string& description)) override;

    // files and devices (win32_files.cpp); handles are the system's HANDLE values
    Result<sys::Handle> create_file(const std::string& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t disposition,
                                    std::uint32_t flags) override;
    // May return fewer bytes than the buffer holds, so a caller that needs them all has to loop.
    Result<std::uint32_t> read_file(sys::Handle h, std::span<std::byte> buffer) override;
    // May write less than was given; the count returned says where the next call has to continue.
    Result<std::uint32_t> write_file(sys::Handle h, std::span<const std::byte> data) override;
    // Returns the new position measured from the start of the file, whichever origin was used.
    Result<std::int64_t> set_file_pointer(sys::Handle h, std::int64_t distance,
                                          sys::SeekFrom from) override;
    Result<void> set_end_of_file(sys::Handle h) override;
    // Needs a handle opened with write access.
    Result<void> flush_file_buffers(sys::Handle h) override;
    Result<sys::FileBasicInfo> file_basic_info(sys::Handle h) override;
    Result<std::int64_t> file_size(sys::Handle h) override;
    // Has no result, so a failed close goes unnoticed. Both the null and the invalid handle are
    // accepted and ignored.
    void close_handle(sys::Handle h) override;
    // Gives 0 bytes, not an error, when the offset lies at or past the end.
    Result<std::uint32_t> read_file_at(sys::Handle h, std::uint64_t offset,
                                       std::span<std::byte> buffer) override;
    // Takes its offset from the argument, so no set_file_pointer call is needed before it.
    Result<std::uint32_t> write_file_at(sys::Handle h, std::uint64_t offset,
                                        std::span<const std::byte> data) override;
    // Check `more_data` in the reply: when set, the call succeeded but the output was cut at
    // `output_capacity`.
    Result<sys::IoControlReply> device_io_control(sys::Handle h, std::uint32_t code,
                                                  std::span<const std::byte> input,
                                                  std::uint32_t output_capacity) override;

    // volumes (win32_volumes.cpp)
    Result<sys::Handle> find_first_volume(std::span<char16_t> name) override;
    Result<void> find_next_volume(sys::Handle find, std::span<char16_t> name) override;
    // A volume search is ended here and not with close_handle, since search handles are not closed
    // by CloseHandle.
    void find_volume_close(sys::Handle find) override;
    Result<void> get_volume_information(const std::string& root, std::span<char16_t> label,
                                        std::span<char16_t> file_system) override;
    Result<sys::DiskFreeSpace> get_disk_free_space(const std::string& folder) override;
    Result<void> get_volume_path_names(const std::string& volume_name, std::span<char16_t> names,
                                       std::uint32_t& return_length) override;

    // paths and folders (win32_folders.cpp)
    Result<sys::FileAttributeData> file_attribute_data(const std::string& path) override;
    Result<void> create_directory(const std::string& path) override;
    // The answer is FILE_TYPE_DISK, FILE_TYPE_CHAR, FILE_TYPE_PIPE or FILE_TYPE_UNKNOWN, without
    // the remote bit.
    Result<std::uint32_t> file_type(sys::Handle h) override;
    Result<sys::FileIdentity> file_identity(sys::Handle h) override;
    std::uint32_t current_thread_id() override;
    // Breaks off a blocking file or device call that another thread is waiting in. It affects only
    // the operation in progress at that moment, so a call the thread starts later runs normally.
    Result<void> cancel_synchronous_io(std::uint32_t thread_id) override;
    // Fails when `to` already exists; replace_file is the variant that overwrites it.
    Result<void> move_file(const std::string& from, const std::string& to) override;
    Result<void> replace_file(const std::string& from, const std::string& to) override;
    Result<void> delete_file(const std::string& path) override;
    Result<void> remove_directory(const std::string& path) override;
    // Gives bare names, not full paths, without "." and ".." and without descending into
    // subfolders. An empty folder gives an empty list.
    Result<std::vector<sys::FindData>> list_directory(const std::string& folder) override;

    // folder listings by handle and token privileges (win32_directory_entries.cpp)
    Result<std::vector<sys::DirectoryEntryInfo>> directory_entries(
        sys::Handle h, std::uint32_t buffer_bytes) override;
    Result<void> enable_privilege(const std::string& name) override;
    // drive letters and network shares (win32_network.cpp)
    std::uint32_t logical_drives() override;
    // Expects a root with its trailing backslash, such as "C:\".
    std::uint32_t drive_type(const std::string& root) override;
    // `capacity` counts UTF-16 units, terminator included; a remote name that does not fit is an
    // error.
    Result<std::string> network_connection(const std::string& local_name,
                                           std::uint32_t capacity) override;
    // Has no Result around it: the caller must read `status`, since an empty share list alone does
    // not tell failure from a server without shares.
    sys::ShareEnumAnswer net_share_enum(const std::string& server) override;

    // COM (win32_guid.cpp)
    Result<sys::Guid> co_create_guid() override;

    // WMI (win32_wmi.cpp)
    sys::Wmi& wmi() override;

    // virtual disk service (win32_virtual_disk.cpp)
    Result<sys::Handle> create_virtual_disk(const sys::VirtualStorageType& type,
                                            const std::string& path, std::uint32_t access_mask,
                                            std::uint32_t flags, std::uint32_t provider_flags,
                                            const sys::CreateVirtualDiskParameters& parameters)
        override;
    Result<sys::Handle> open_virtual_disk(const sys::VirtualStorageType& type,
                                          const std::string& path, std::uint32_t access_mask,
                                          std::uint32_t flags,
                                          const sys::OpenVirtualDiskParameters& parameters) override;
    // Unless the flags ask for a permanent lifetime, the disk stays attached only while its handle
    // is open, so the caller must keep `h`.
    Result<void> attach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                     std::uint32_t provider_flags) override;
    // `path_size_bytes` is set on failure too, so a caller can learn the size from a first call
    // and repeat it with a larger buffer. It counts bytes, not characters.
    Result<void> get_virtual_disk_physical_path(sys::Handle h, std::span<char16_t> path,
                                                std::uint32_t& path_size_bytes) override;
    using sys::Host::get_virtual_disk_information;
    // The using-declaration above keeps base class overloads of this name visible, which this
    // override would otherwise hide.
    Result<std::uint32_t> get_virtual_disk_information(sys::Handle h, std::span<std::byte> info,
                                                       std::uint32_t& info_size_bytes) override;
    Result<void> detach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                     std::uint32_t provider_flags) override;
    // Takes a handle to a disk or volume, not to an image file.
    Result<std::vector<sys::StorageDependency>> storage_dependencies(sys::Handle disk) override;

    // console (win32_console.cpp)
    sys::Handle std_handle(sys::StdHandle which) override;
    Result<std::uint32_t> get_console_mode(sys::Handle h) override;
    Result<void> set_console_mode(sys::Handle h, std::uint32_t mode) override;
    std::uint32_t console_output_cp() override;
    Result<void> set_console_output_cp(std::uint32_t code_page) override;
    Result<sys::ScreenBufferInfo> screen_buffer_info(sys::Handle h) override;
    Result<sys::InputRecord> read_console_input(sys::Handle h) override;
    Result<bool> wait_for_console_input(sys::Handle h, std::uint32_t timeout_ms) override;
    Result<std::uint32_t> pending_console_input(sys::Handle h) override;
    Result<void> flush_console_input(sys::Handle h) override;
    Result<void> set_console_ctrl_handler(sys::CtrlHandler handler, bool add) override;
    Result<void> write_text(sys::Handle h, std::string_view utf8) override;
};

}  // namespace kd::win32
