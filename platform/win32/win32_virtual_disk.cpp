// The virtual disk service calls of Win32Host: virtdisk with the parameter versions the program
// uses (version 2 for creation, none for opening, version 1 for attaching). The virtdisk calls
// return their Win32 error instead of setting the last error.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32/api_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {
namespace {

// Creates, opens, attaches, queries and detaches virtual disks by translating the program's
// parameter types into the structures virtdisk expects. A disk handle comes from creating or
// opening, is then used for attaching, asking for the physical path or information, and detaching,
// and is finally closed by the caller. Each status code passes through one check that turns it
// into a Result. Calls whose answer varies in size hand the needed size back to the caller, except
// the dependency query, which resizes its own buffer and retries.
GUID to_guid(const sys::Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = g.data4[i];
    return out;
}

VIRTUAL_STORAGE_TYPE to_storage_type(const sys::VirtualStorageType& t) {
    VIRTUAL_STORAGE_TYPE out{};
    out.DeviceId = t.device_id;
    out.VendorId = to_guid(t.vendor_id);
    return out;
}

// CREATE_VIRTUAL_DISK_PARAMETERS with its version 2 member as the system reads it. The
// toolchain's header leaves out PhysicalSectorSizeInBytes, which shifts every later field.
struct CreateParametersVersion2 {
    // Tells the system which layout follows. The nested struct holds 8-byte members, so 4 bytes of
    // padding come after this field.
    DWORD version;  // CREATE_VIRTUAL_DISK_VERSION_2
    struct {
        GUID unique_id;
        ULONGLONG maximum_size;
        ULONG block_size_in_bytes;
        ULONG sector_size_in_bytes;
        // Sits at offset 40. Together with 4 bytes of padding it puts the pointer after it at 48;
        // without it that pointer would move to 40 and the system would misread the rest.
        ULONG physical_sector_size_in_bytes;
        PCWSTR parent_path;
        PCWSTR source_path;
        DWORD open_flags;
        VIRTUAL_STORAGE_TYPE parent_virtual_storage_type;
        VIRTUAL_STORAGE_TYPE source_virtual_storage_type;
        GUID resiliency_guid;
    } version2;
};
// The offsets assume 8-byte pointers, so a 32-bit build stops here instead of passing a wrong
// layout.
static_assert(offsetof(CreateParametersVersion2, version2) == 8);
static_assert(offsetof(CreateParametersVersion2, version2.physical_sector_size_in_bytes) == 40);
static_assert(offsetof(CreateParametersVersion2, version2.parent_path) == 48);
static_assert(offsetof(CreateParametersVersion2, version2.open_flags) == 64);
// This last field confirms the whole chain: open_flags ends at 68, and the two storage types take
// 20 bytes each, giving 108.
static_assert(offsetof(CreateParametersVersion2, version2.resiliency_guid) == 108);

// Virtdisk returns the code itself, so last_error() would report some unrelated earlier failure
// here.
Result<void> check(DWORD status) {
    if (status != ERROR_SUCCESS) return fail(win32_error(status));
    return {};
}

}  // namespace

Result<sys::Handle> Win32Host::create_virtual_disk(const sys::VirtualStorageType& type,
                                                   const std::string& path,
                                                   std::uint32_t access_mask, std::uint32_t flags,
                                                   std::uint32_t provider_flags,
                                                   const sys::CreateVirtualDiskParameters& p) {
    VIRTUAL_STORAGE_TYPE storage = to_storage_type(type);
    const std::wstring wide_path = api_path(path);
    // An empty path skips api_path and stays empty, so that it can become a null pointer below.
    // The strings are named locals because the parameters only point at their characters, which
    // must live until the call returns.
    const std::wstring parent = p.parent_path.empty() ? std::wstring{} : api_path(p.parent_path);
    const std::wstring source = p.source_path.empty() ? std::wstring{} : api_path(p.source_path);
    // Zeroing the whole structure also clears its padding and leaves no field undefined.
    CreateParametersVersion2 parameters{};
    parameters.version = CREATE_VIRTUAL_DISK_VERSION_2;
    auto& v2 = parameters.version2;
    v2.unique_id = to_guid(p.unique_id);
    v2.maximum_size = p.maximum_size;
    v2.block_size_in_bytes = p.block_size_in_bytes;
    v2.sector_size_in_bytes = p.sector_size_in_bytes;
    v2.physical_sector_size_in_bytes = p.physical_sector_size_in_bytes;
    // Null tells the system that there is no parent; an empty string would be taken as a path.
    v2.parent_path = parent.empty() ? nullptr : parent.c_str();
    v2.source_path = source.empty() ? nullptr : source.c_str();
    v2.open_flags = p.open_flags;
    v2.parent_virtual_storage_type = to_storage_type(p.parent_virtual_storage_type);
    v2.source_virtual_storage_type = to_storage_type(p.source_virtual_storage_type);
    v2.resiliency_guid = to_guid(p.resiliency_guid);
    HANDLE handle = nullptr;
    // Without an OVERLAPPED the call returns only when the disk is finished, which can take long
    // for a fully allocated image. The cast is valid because the local struct has the layout the
    // system reads for version 2.
    const DWORD status = ::CreateVirtualDisk(
        &storage, wide_path.c_str(), static_cast<VIRTUAL_DISK_ACCESS_MASK>(access_mask), nullptr,
        static_cast<CREATE_VIRTUAL_DISK_FLAG>(flags), provider_flags,
        reinterpret_cast<PCREATE_VIRTUAL_DISK_PARAMETERS>(&parameters), nullptr, &handle);
    // The error is wrapped again because check() returns Result<void>, while this method returns a
    // handle.
    if (auto ok = check(status); !ok) return fail(ok.error());
    return from_handle(handle);
}

Result<sys::Handle> Win32Host::open_virtual_disk(const sys::VirtualStorageType& type,
                                                 const std::string& path, std::uint32_t access_mask,
                                                 std::uint32_t flags,
                                                 const sys::OpenVirtualDiskParameters& p) {
    VIRTUAL_STORAGE_TYPE storage = to_storage_type(type);
    const std::wstring wide_path = api_path(path);
    OPEN_VIRTUAL_DISK_PARAMETERS parameters{};
    // Only the value 2 selects the second layout; any other number falls back to version 1. The
    // members share a union, so only the one named by Version may be filled, and `rw_depth` has no
    // effect with version 2.
    if (p.version == 2) {
        parameters.Version = OPEN_VIRTUAL_DISK_VERSION_2;
        parameters.Version2.GetInfoOnly = p.get_info_only ? TRUE : FALSE;
        parameters.Version2.ReadOnly = p.read_only ? TRUE : FALSE;
    } else {
        parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
        parameters.Version1.RWDepth = p.rw_depth;
    }
    HANDLE handle = nullptr;
    const DWORD status = ::OpenVirtualDisk(
        &storage, wide_path.c_str(), static_cast<VIRTUAL_DISK_ACCESS_MASK>(access_mask),
        static_cast<OPEN_VIRTUAL_DISK_FLAG>(flags), &parameters, &handle);
    if (auto ok = check(status); !ok) return fail(ok.error());
    return from_handle(handle);
}

Result<void> Win32Host::attach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                            std::uint32_t provider_flags) {
    ATTACH_VIRTUAL_DISK_PARAMETERS parameters{};
    parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.Reserved = 0;
    // With a null OVERLAPPED the call waits until the disk is attached, so its physical path can
    // be asked for next.
    return check(::AttachVirtualDisk(to_handle(h), nullptr,
                                     static_cast<ATTACH_VIRTUAL_DISK_FLAG>(flags), provider_flags,
                                     &parameters, nullptr));
}

Result<void> Win32Host::get_virtual_disk_physical_path(sys::Handle h, std::span<char16_t> path,
                                                       std::uint32_t& path_size_bytes) {
    // The API counts in bytes while the span counts UTF-16 units: 260 units are passed as 520.
    ULONG size = static_cast<ULONG>(path.size() * sizeof(char16_t));
    // An empty span becomes null with size 0, which turns the call into a pure question about the
    // size.
    const DWORD status = ::GetVirtualDiskPhysicalPath(
        to_handle(h), &size, path.empty() ? nullptr : reinterpret_cast<PWSTR>(path.data()));
    // Stored before the status is checked, because the size matters most when the buffer was too
    // small.
    path_size_bytes = size;
    return check(status);
}

Result<std::uint32_t> Win32Host::get_virtual_disk_information(sys::Handle h,
                                                              std::span<std::byte> info,
                                                              std::uint32_t& info_size_bytes) {
    ULONG size = static_cast<ULONG>(info.size());
    ULONG used = 0;
    // The buffer is input as well as output: the caller must put the wanted information version
    // into its first field before the call.
    const DWORD status = ::GetVirtualDiskInformation(
        to_handle(h), &size, reinterpret_cast<PGET_VIRTUAL_DISK_INFO>(info.data()), &used);
    // On ERROR_INSUFFICIENT_BUFFER the size is what the answer needs.
    info_size_bytes = size;
    if (auto ok = check(status); !ok) return fail(ok.error());
    // `used` is the number of bytes filled in, which can be less than the buffer's size.
    return static_cast<std::uint32_t>(used);
}

Result<void> Win32Host::detach_virtual_disk(sys::Handle h, std::uint32_t flags,
                                            std::uint32_t provider_flags) {
    return check(::DetachVirtualDisk(to_handle(h), static_cast<DETACH_VIRTUAL_DISK_FLAG>(flags),
                                     provider_flags));
}

// The answer's strings point into the buffer itself, so they are copied out before it goes.
Result<std::vector<sys::StorageDependency>> Win32Host::storage_dependencies(sys::Handle disk) {
    // The first flag asks for the host volumes' names, and the second says that the handle is a
    // disk's and not an image file's.
    const auto flags = static_cast<GET_STORAGE_DEPENDENCY_FLAG>(
        GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES | GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE);
    // A first guess; `size` stays in bytes while the vector below counts 8-byte units. A needed
    // size of 4100 is rounded up to 513 units, 4104 bytes, so the buffer is not shorter than what
    // the API is told.
    ULONG size = 4096;
    // The chain of disks can grow between two calls, so one retry might not be enough; the limit
    // keeps the loop from running without end.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // 8-byte units: the entries hold pointers.
        std::vector<ULONGLONG> buffer((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
        auto* info = reinterpret_cast<STORAGE_DEPENDENCY_INFO*>(buffer.data());
        // The version is an input: it makes the system fill Version2Entries, the member read
        // below.
        info->Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
        ULONG used = 0;
        const DWORD status = ::GetStorageDependencyInformation(to_handle(disk), flags, size, info,
                                                               &used);
        // Retrying makes sense only if a larger size is asked for. Otherwise the error falls
        // through to check() and is returned.
        if (status == ERROR_INSUFFICIENT_BUFFER && used > size) {
            size = used;
            continue;
        }
        if (auto ok = check(status); !ok) return fail(ok.error());
        // Either string may be null, and a string view must not be built from a null pointer, so
        // null becomes an empty string.
        const auto text = [](PCWSTR s) { return s ? narrow(std::wstring_view(s)) : std::string(); };
        std::vector<sys::StorageDependency> out;
        for (ULONG i = 0; i < info->NumberEntries; ++i) {
            const STORAGE_DEPENDENCY_INFO_TYPE_2& e = info->Version2Entries[i];
            out.push_back({static_cast<std::uint32_t>(e.AncestorLevel), text(e.HostVolumeName),
                           text(e.DependentVolumeRelativePath)});
        }
        return out;
    }
    // Reached only when all three attempts found the buffer too small.
    return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace kd::win32
