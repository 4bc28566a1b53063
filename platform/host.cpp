// The active host and the not-implemented defaults of every seam call.
#include <atomic>
#include <thread>

#include "platform/sys.h"

namespace kd::sys {
namespace {

Host& fallback_host() {
    static Host* bare = new Host;  // outlives every static that may still call the seam
    return *bare;
}

// Never destroyed: a worker thread abandoned at its deadline may still be inside a host call
// while the process ends, and must not find the host gone.
std::unique_ptr<Host>& installed() {
    static auto* h = new std::unique_ptr<Host>;
    return *h;
}

std::atomic<Host*> active{nullptr};

template <class T>
Result<T> not_implemented() {
    return fail(win32_error(win32::ERROR_CALL_NOT_IMPLEMENTED));
}

}  // namespace

Host& host() {
    Host* h = active.load(std::memory_order_acquire);
    return h ? *h : fallback_host();
}

void install_host(std::unique_ptr<Host> h) {
    active.store(h.get(), std::memory_order_release);
    installed() = std::move(h);
}

ScopedHost::ScopedHost(std::unique_ptr<Host> h)
    : current_(std::move(h)), previous_(active.exchange(current_.get())) {}

ScopedHost::~ScopedHost() { active.store(previous_, std::memory_order_release); }

std::string Host::error_text(std::uint32_t) { return {}; }
Result<bool> Host::token_elevated() { return not_implemented<bool>(); }
Result<std::string> Host::executable_path() { return not_implemented<std::string>(); }
Result<std::string> Host::full_path_name(const std::string&) {
    return not_implemented<std::string>();
}
std::uint32_t Host::process_id() { return 0; }
Result<std::string> Host::computer_name() { return not_implemented<std::string>(); }
Result<std::string> Host::user_name() { return not_implemented<std::string>(); }
SystemTime Host::system_time() { return {}; }
SystemTime Host::local_time() { return {}; }
std::optional<std::string> Host::environment(std::string_view) { return std::nullopt; }
void Host::sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
std::optional<std::string> Host::injected_fault() { return std::nullopt; }
std::uint32_t Host::current_thread_id() { return 0; }
Result<void> Host::cancel_synchronous_io(std::uint32_t) { return not_implemented<void>(); }
void Host::install_crash_filter(void (*)(const std::string&)) {}

Result<Handle> Host::create_file(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {
    return not_implemented<Handle>();
}
Result<std::uint32_t> Host::read_file(Handle, std::span<std::byte>) {
    return not_implemented<std::uint32_t>();
}
Result<std::uint32_t> Host::write_file(Handle, std::span<const std::byte>) {
    return not_implemented<std::uint32_t>();
}
Result<std::int64_t> Host::set_file_pointer(Handle, std::int64_t, SeekFrom) {
    return not_implemented<std::int64_t>();
}
Result<void> Host::set_end_of_file(Handle) { return not_implemented<void>(); }
Result<void> Host::flush_file_buffers(Handle) { return not_implemented<void>(); }
Result<FileBasicInfo> Host::file_basic_info(Handle) { return not_implemented<FileBasicInfo>(); }
Result<std::int64_t> Host::file_size(Handle) { return not_implemented<std::int64_t>(); }
void Host::close_handle(Handle) {}
Result<std::uint32_t> Host::read_file_at(Handle, std::uint64_t, std::span<std::byte>) {
    return not_implemented<std::uint32_t>();
}
Result<std::uint32_t> Host::write_file_at(Handle, std::uint64_t, std::span<const std::byte>) {
    return not_implemented<std::uint32_t>();
}
Result<Handle> Host::find_first_volume(std::span<char16_t>) {
    return not_implemented<Handle>();
}
Result<void> Host::find_next_volume(Handle, std::span<char16_t>) {
    return not_implemented<void>();
}
void Host::find_volume_close(Handle) {}
Result<void> Host::get_volume_information(const std::string&, std::span<char16_t>,
                                          std::span<char16_t>) {
    return not_implemented<void>();
}
Result<DiskFreeSpace> Host::get_disk_free_space(const std::string&) {
    return not_implemented<DiskFreeSpace>();
}
Result<void> Host::get_volume_path_names(const std::string&, std::span<char16_t>, std::uint32_t&) {
    return not_implemented<void>();
}
Result<IoControlReply> Host::device_io_control(Handle, std::uint32_t, std::span<const std::byte>,
                                               std::uint32_t) {
    return not_implemented<IoControlReply>();
}
Result<FileAttributeData> Host::file_attribute_data(const std::string&) {
    return not_implemented<FileAttributeData>();
}
Result<void> Host::create_directory(const std::string&) { return not_implemented<void>(); }
Result<std::uint32_t> Host::file_type(Handle) { return not_implemented<std::uint32_t>(); }
Result<FileIdentity> Host::file_identity(Handle) { return not_implemented<FileIdentity>(); }
Result<std::vector<StorageDependency>> Host::storage_dependencies(Handle) {
    return not_implemented<std::vector<StorageDependency>>();
}
Result<void> Host::move_file(const std::string&, const std::string&) {
    return not_implemented<void>();
}
Result<void> Host::replace_file(const std::string&, const std::string&) {
    return not_implemented<void>();
}
Result<void> Host::delete_file(const std::string&) { return not_implemented<void>(); }
Result<void> Host::remove_directory(const std::string&) { return not_implemented<void>(); }
Result<std::vector<FindData>> Host::list_directory(const std::string&) {
    return not_implemented<std::vector<FindData>>();
}
Result<Guid> Host::co_create_guid() { return not_implemented<Guid>(); }
Result<std::vector<DirectoryEntryInfo>> Host::directory_entries(Handle, std::uint32_t) {
    return not_implemented<std::vector<DirectoryEntryInfo>>();
}
Result<void> Host::enable_privilege(const std::string&) { return not_implemented<void>(); }
std::uint32_t Host::logical_drives() { return 0; }
std::uint32_t Host::drive_type(const std::string&) { return DRIVE_NO_ROOT_DIR; }
Result<std::string> Host::network_connection(const std::string&, std::uint32_t) {
    return not_implemented<std::string>();
}
ShareEnumAnswer Host::net_share_enum(const std::string&) {
    return ShareEnumAnswer{.status = 120, .shares = {}};  // ERROR_CALL_NOT_IMPLEMENTED
}

Wmi& Host::wmi() {
    static Wmi* none = new Wmi;  // every call not implemented
    return *none;
}

Result<Handle> Host::create_virtual_disk(const VirtualStorageType&, const std::string&,
                                         std::uint32_t, std::uint32_t, std::uint32_t,
                                         const CreateVirtualDiskParameters&) {
    return not_implemented<Handle>();
}
Result<Handle> Host::open_virtual_disk(const VirtualStorageType&, const std::string&,
                                       std::uint32_t, std::uint32_t,
                                       const OpenVirtualDiskParameters&) {
    return not_implemented<Handle>();
}
Result<void> Host::attach_virtual_disk(Handle, std::uint32_t, std::uint32_t) {
    return not_implemented<void>();
}
Result<void> Host::get_virtual_disk_physical_path(Handle, std::span<char16_t>, std::uint32_t&) {
    return not_implemented<void>();
}
Result<std::uint32_t> Host::get_virtual_disk_information(Handle, std::span<std::byte>,
                                                         std::uint32_t&) {
    return not_implemented<std::uint32_t>();
}
Result<void> Host::detach_virtual_disk(Handle, std::uint32_t, std::uint32_t) {
    return not_implemented<void>();
}

Handle Host::std_handle(StdHandle) { return invalid_handle; }
Result<std::uint32_t> Host::get_console_mode(Handle) { return not_implemented<std::uint32_t>(); }
Result<void> Host::set_console_mode(Handle, std::uint32_t) { return not_implemented<void>(); }
std::uint32_t Host::console_output_cp() { return 0; }
Result<void> Host::set_console_output_cp(std::uint32_t) { return not_implemented<void>(); }
Result<ScreenBufferInfo> Host::screen_buffer_info(Handle) {
    return not_implemented<ScreenBufferInfo>();
}
Result<InputRecord> Host::read_console_input(Handle) { return not_implemented<InputRecord>(); }
Result<bool> Host::wait_for_console_input(Handle, std::uint32_t) { return not_implemented<bool>(); }
Result<std::uint32_t> Host::pending_console_input(Handle) {
    return not_implemented<std::uint32_t>();
}
Result<void> Host::flush_console_input(Handle) { return not_implemented<void>(); }
Result<void> Host::set_console_ctrl_handler(CtrlHandler, bool) { return not_implemented<void>(); }
Result<void> Host::write_text(Handle, std::string_view) { return not_implemented<void>(); }

}  // namespace kd::sys
