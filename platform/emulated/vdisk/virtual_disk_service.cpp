/*
 * Keeps a table of open virtual disks behind numeric handles and turns an attached one into a
 * physical disk of the emulated machine. create and open check their arguments, obtain an image
 * without holding the lock, then file it with its rights under a new handle. The other calls find
 * the entry by that handle with the lock held. attach plugs a medium over the image into the
 * shared disk set, while detach, close and the destructor undo this through one helper.
 */
#include "platform/emulated/vdisk/virtual_disk_service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/vdisk/open_virtual_image.h"
#include "platform/emulated/vdisk/vhd_image.h"
#include "platform/emulated/vdisk/vhdx_image.h"
#include "platform/emulated/vdisk/virtual_disk_info.h"
#include "platform/virtual_disk.h"

namespace kd::emulated {
namespace {

// Handles run from 2^61 up to, but not including, 2^62. owns() relies on these bounds alone, so no
// other kind of handle may be given a value in between.
constexpr sys::Handle first_handle = sys::Handle{1} << 61;
constexpr sys::Handle end_of_handles = sys::Handle{1} << 62;  // the disks' range begins here
constexpr std::uint32_t bus_file_backed_virtual = 15;
// attach calls a flag outside this set an invalid parameter. The permanent lifetime flag is in the
// set so that it gets past that test and is answered as not supported instead.
constexpr std::uint32_t known_attach_flags = sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY |
                                             sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER |
                                             sys::ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;

Error error(std::uint32_t code) {
    return win32_error(code);
}
Error invalid_parameter() {
    return win32_error(win32::ERROR_INVALID_PARAMETER);
}
Error not_supported() {
    return win32_error(win32::ERROR_NOT_SUPPORTED);
}

bool is_zero(const sys::Guid& g) {
    return g == sys::Guid{};
}

// The system's own providers answer for the Microsoft vendor (or none, with an unknown type).
Result<std::uint32_t> device_of(const sys::VirtualStorageType& type) {
    // The vendor is judged before the device, so a foreign vendor is an invalid parameter whatever
    // device it names.
    if (!is_zero(type.vendor_id) && type.vendor_id != sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT)
        return fail(invalid_parameter());
    switch (type.device_id) {
        case sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN:
        case sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD:
        case sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX:
            return type.device_id;
        // An ISO is a valid device type that is not offered here, hence a different error from an
        // unknown number.
        case sys::VIRTUAL_STORAGE_TYPE_DEVICE_ISO:
            return fail(not_supported());
        default:
            return fail(invalid_parameter());
    }
}

// A new disk of unknown type takes its type from the extension.
Result<std::uint32_t> device_for_new(std::uint32_t device, const std::string& path) {
    // An explicit type wins over the name: a VHDX requested as disk.vhd is created as a VHDX.
    if (device != sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN) return device;
    std::string extension = std::filesystem::path(path).extension().string();
    // Lower-casing makes DISK.VHDX match. The character goes through unsigned char because tolower
    // is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".vhd") return sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    if (extension == ".vhdx") return sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    return fail(invalid_parameter());
}

Result<std::unique_ptr<vdisk::VirtualImage>> create_image(
    std::uint32_t device, const std::filesystem::path& native,
    const sys::CreateVirtualDiskParameters& p) {
    using vdisk::VhdImage;
    using vdisk::VhdxImage;
    if (!p.parent_path.empty()) {
        // A differencing VHD over an existing VHD, of the parent's size.
        if (device != sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD) return fail(not_supported());
        const std::filesystem::path parent_native = native_path(p.parent_path);
        // The parent is opened without write access; the new disk keeps its changes in its own
        // file.
        auto parent =
            vdisk::open_virtual_image(parent_native, sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, false);
        if (!parent) return fail(parent.error());
        auto parent_vhd = std::dynamic_pointer_cast<VhdImage>(*parent);
        if (!parent_vhd) return fail(hresult_error(sys::ERROR_VHD_INVALID_TYPE));
        // Zero means the parent's size. Another value must equal it exactly, as the child cannot
        // be given a different size here.
        if (p.maximum_size != 0 && p.maximum_size != parent_vhd->size())
            return fail(invalid_parameter());
        auto image = VhdImage::create_differencing(native, parent_vhd, parent_native);
        if (!image) return fail(image.error());
        return std::unique_ptr<vdisk::VirtualImage>(std::move(*image));
    }
    if (device == sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX) {
        // Zero in the parameters means unspecified: sectors become 512 logical and 4096 physical,
        // and the block size stays at the default of Shape. The disk size is passed on as it is,
        // and an error from VhdxImage::create goes back to the caller.
        VhdxImage::Shape shape;
        shape.virtual_size = p.maximum_size;
        shape.logical_sector = p.sector_size_in_bytes ? p.sector_size_in_bytes : 512;
        shape.physical_sector =
            p.physical_sector_size_in_bytes ? p.physical_sector_size_in_bytes : 4096;
        if (p.block_size_in_bytes) shape.block_size = p.block_size_in_bytes;
        auto image = VhdxImage::create(native, shape);
        if (!image) return fail(image.error());
        return std::unique_ptr<vdisk::VirtualImage>(std::move(*image));
    }
    // A VHD has 512-byte sectors; it keeps no physical sector size of its own.
    const std::uint32_t physical = p.physical_sector_size_in_bytes;
    // A physical size of 4096 is accepted but not passed on to the image. A logical size of 4096
    // is refused.
    if ((p.sector_size_in_bytes != 0 && p.sector_size_in_bytes != 512) ||
        (physical != 0 && physical != 512 && physical != 4096))
        return fail(hresult_error(sys::ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE));
    if (p.block_size_in_bytes != 0 && p.block_size_in_bytes != VhdImage::block_size)
        return fail(invalid_parameter());
    auto image = VhdImage::create_dynamic(native, p.maximum_size);
    if (!image) return fail(image.error());
    return std::unique_ptr<vdisk::VirtualImage>(std::move(*image));
}

}  // namespace

// Static, so services living in one process draw from the same counter, and a handle from one of
// them is not found in another.
std::atomic<sys::Handle> VirtualDiskService::next_handle_{first_handle};

VirtualDiskService::VirtualDiskService(EmulatedDisks& disks, const MachineDescription& machine,
                                       FaultPlan& faults)
    : disks_(disks), machine_(machine), faults_(faults) {}

VirtualDiskService::~VirtualDiskService() {
    std::lock_guard lock(mutex_);
    // The disk set is only referenced and lives on after this object, so disks still plugged in
    // must be taken out here. It also means the set must outlive the service.
    for (auto& [h, disk] : open_)
        end_attachment(disk);
}

// A range test only, needing no lock. A closed handle is still owned; the call it is routed to
// then fails with ERROR_INVALID_HANDLE.
bool VirtualDiskService::owns(sys::Handle h) {
    return h >= first_handle && h < end_of_handles;
}

// The pointer leads into the map. Adding entries leaves it valid, but close erases the entry, so
// it must not be used after mutex_ is released.
Result<VirtualDiskService::OpenVirtualDisk*> VirtualDiskService::find(sys::Handle h) {
    auto it = open_.find(h);
    if (it == open_.end()) return fail(error(win32::ERROR_INVALID_HANDLE));
    return &it->second;
}

sys::Handle VirtualDiskService::add(OpenVirtualDisk disk) {
    // Steps of four keep the two low bits clear, as in Windows handles: 2^61, then 2^61 + 4.
    // Values are not reused after a close, so a stale handle cannot reach a newer disk.
    const sys::Handle h = next_handle_.fetch_add(4);
    open_[h] = std::move(disk);
    return h;
}

// The checks run before the file is made, so a refused argument leaves nothing on disk. The path
// has to be settled after the type, since the type may come from the extension.
Result<sys::Handle> VirtualDiskService::create(const sys::VirtualStorageType& type,
                                               const std::string& path, std::uint32_t access_mask,
                                               std::uint32_t flags, std::uint32_t provider_flags,
                                               const sys::CreateVirtualDiskParameters& p) {
    // Version 2 parameters go with no access mask; what this provider does not do it says so.
    if (access_mask != sys::VIRTUAL_DISK_ACCESS_NONE || provider_flags != 0)
        return fail(invalid_parameter());
    if (flags != sys::CREATE_VIRTUAL_DISK_FLAG_NONE || !p.source_path.empty() ||
        p.open_flags != 0 || !is_zero(p.unique_id) || !is_zero(p.resiliency_guid))
        return fail(not_supported());
    auto device = device_of(type);
    if (!device) return fail(device.error());
    auto chosen = device_for_new(*device, path);
    if (!chosen) return fail(chosen.error());

    const std::filesystem::path native = native_path(path);
    std::error_code ec;
    // A bare file name has no parent path and skips this test. With the error code overload, a
    // folder that cannot be queried counts as missing instead of throwing.
    if (native.has_parent_path() && !std::filesystem::is_directory(native.parent_path(), ec))
        return fail(error(win32::ERROR_PATH_NOT_FOUND));
    auto image = create_image(*chosen, native, p);
    if (!image) return fail(image.error());
    (*image)->watch_faults(faults_);

    // Taken only now, so creating a large image does not hold up calls on other handles.
    std::lock_guard lock(mutex_);
    return add({std::shared_ptr<vdisk::VirtualImage>(std::move(*image)),
                sys::VIRTUAL_DISK_ACCESS_ALL, true, std::nullopt, native});
}

namespace {

// The rights a version 2 open gives its handle, which carries no access mask of its own.
std::uint32_t rights_of(const sys::OpenVirtualDiskParameters& p) {
    // Tested first, so asking for information only wins when read_only is set as well.
    if (p.get_info_only) return sys::VIRTUAL_DISK_ACCESS_GET_INFO;
    if (p.read_only)
        return sys::VIRTUAL_DISK_ACCESS_ATTACH_RO | sys::VIRTUAL_DISK_ACCESS_GET_INFO |
               sys::VIRTUAL_DISK_ACCESS_DETACH;
    return sys::VIRTUAL_DISK_ACCESS_ALL;
}

}  // namespace

Result<sys::Handle> VirtualDiskService::open(const sys::VirtualStorageType& type,
                                             const std::string& path, std::uint32_t access_mask,
                                             std::uint32_t flags,
                                             const sys::OpenVirtualDiskParameters& parameters) {
    std::uint32_t rights = access_mask;
    if (parameters.version == 1) {
        // The access mask says what the handle may do.
        if (access_mask == sys::VIRTUAL_DISK_ACCESS_NONE ||
            (access_mask & ~sys::VIRTUAL_DISK_ACCESS_ALL) != 0)
            return fail(invalid_parameter());
    } else if (parameters.version == 2) {
        // Version 2 goes with no access mask; its flags say what the handle may do.
        if (access_mask != sys::VIRTUAL_DISK_ACCESS_NONE) return fail(invalid_parameter());
        rights = rights_of(parameters);
    } else {
        return fail(invalid_parameter());
    }
    if (flags != sys::OPEN_VIRTUAL_DISK_FLAG_NONE) return fail(not_supported());
    auto device = device_of(type);
    if (!device) return fail(device.error());
    // Write access to the file follows from the rights. GET_INFO with ATTACH_RO opens it
    // read-only; any one of ATTACH_RW, CREATE or METAOPS opens it for writing.
    const bool writable =
        (rights & (sys::VIRTUAL_DISK_ACCESS_ATTACH_RW | sys::VIRTUAL_DISK_ACCESS_CREATE |
                   sys::VIRTUAL_DISK_ACCESS_METAOPS)) != 0;
    const std::filesystem::path native = native_path(path);
    // The device may still be unknown here, and the extension is not consulted as it is for a new
    // disk. The real format is known only from the facts of the opened image, which is why the
    // VHDX version test has to follow the open.
    auto image = vdisk::open_virtual_image(native, *device, writable);
    if (!image) return fail(image.error());
    (*image)->watch_faults(faults_);
    // The VHDX provider takes version 2 parameters only.
    if (parameters.version == 1 &&
        (*image)->facts().device_id == sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX)
        return fail(invalid_parameter());
    std::lock_guard lock(mutex_);
    return add({std::move(*image), rights, writable, std::nullopt, native});
}

// The order of the checks decides which error a caller sees: flags, handle, rights, existing
// attachment, elevation, and last the image itself. Nothing has changed until the disk is plugged
// in, so a failure leaves the handle usable.
Result<void> VirtualDiskService::attach(sys::Handle h, std::uint32_t flags,
                                        std::uint32_t provider_flags) {
    if ((flags & ~known_attach_flags) != 0 || provider_flags != 0) return fail(invalid_parameter());
    // Attachments end with the process here; one that outlives it is not offered.
    if (flags & sys::ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME) return fail(not_supported());
    const bool read_only = (flags & sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY) != 0;

    std::lock_guard lock(mutex_);
    auto disk = find(h);
    if (!disk) return fail(disk.error());
    OpenVirtualDisk& d = **disk;
    // One matching bit is enough. A read-only attachment accepts either attach right, a writable
    // one needs ATTACH_RW, so a handle opened with GET_INFO and ATTACH_RO passes the first and is
    // denied the second.
    const std::uint32_t needed =
        read_only ? sys::VIRTUAL_DISK_ACCESS_ATTACH_RO | sys::VIRTUAL_DISK_ACCESS_ATTACH_RW
                  : sys::VIRTUAL_DISK_ACCESS_ATTACH_RW;
    if ((d.access & needed) == 0 || (!read_only && !d.writable))
        return fail(error(win32::ERROR_ACCESS_DENIED));
    if (d.attachment) return fail(invalid_parameter());  // already attached through this handle
    if (machine_.elevation != Elevation::Elevated)
        return fail(error(sys::ERROR_PRIVILEGE_NOT_HELD));
    // An image can open and still not be attachable, such as a differencing disk whose parent is
    // gone.
    if (auto ok = d.image->attachable(); !ok) return fail(ok.error());

    const vdisk::VirtualImageFacts& facts = d.image->facts();
    // Shared between the plugged disk and this entry, because end_attachment needs it later to cut
    // the disk off.
    auto medium = std::make_shared<vdisk::AttachedMedium>(d.image, read_only);
    DiskDescription description;
    description.vendor = "Msft";
    description.product = "Virtual Disk";
    description.revision = "1.0";
    description.bus = bus_file_backed_virtual;
    description.logical_sector = facts.logical_sector;
    description.physical_sector = facts.physical_sector;
    description.read_only = read_only;
    description.medium = medium;
    std::error_code ec;
    // On failure this overload returns an empty path and does not throw, so the attachment goes
    // ahead without a backing file name.
    description.backing_file = std::filesystem::absolute(d.file, ec);
    // mutex_ is held across plug and is not recursive, so the disk set must not call back into
    // this service from there.
    d.attachment = Attachment{disks_.plug(std::move(description)), medium};
    return {};
}

Result<void> VirtualDiskService::physical_path(sys::Handle h, std::span<char16_t> path,
                                               std::uint32_t& path_size_bytes) {
    std::lock_guard lock(mutex_);
    auto disk = find(h);
    if (!disk) return fail(disk.error());
    if (!(*disk)->attachment) return fail(hresult_error(sys::ERROR_VIRTDISK_NOT_VIRTUAL_DISK));
    const std::string text =
        "\\\\.\\PhysicalDrive" + std::to_string((*disk)->attachment->disk_number);
    // Set before the length test so that a caller with too small a buffer learns what it needs.
    // For disk 1 the text has 18 characters, so the size is (18 + 1) * 2 = 38 bytes, while the
    // span counts UTF-16 units.
    path_size_bytes = static_cast<std::uint32_t>((text.size() + 1) * 2);
    if (path.size() < text.size() + 1) return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
    std::copy(text.begin(), text.end(), path.begin());
    path[text.size()] = u'\0';
    return {};
}

Result<std::uint32_t> VirtualDiskService::information(sys::Handle h, std::span<std::byte> info) {
    std::lock_guard lock(mutex_);
    auto disk = find(h);
    if (!disk) return fail(disk.error());
    if (((*disk)->access & sys::VIRTUAL_DISK_ACCESS_GET_INFO) == 0)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    if (info.size() < 8) return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
    // The buffer is input and output at once: its first four bytes name the version wanted, and
    // must be read before the answer overwrites them.
    const auto version = vdisk::load_le<std::uint32_t>(info.data());
    auto physical = (*disk)->image->physical_size();
    if (!physical) return fail(physical.error());
    auto answer = vdisk::virtual_disk_info_answer(version, (*disk)->image->facts(), *physical);
    if (!answer) return fail(answer.error());
    // The answer is copied whole or not at all. Bytes beyond it keep their old content, and the
    // returned count tells where it ends.
    if (answer->size() > info.size()) return fail(error(win32::ERROR_INSUFFICIENT_BUFFER));
    std::copy(answer->begin(), answer->end(), info.begin());
    return static_cast<std::uint32_t>(answer->size());
}

// Does nothing without an attachment, so close and the destructor can call it for any entry.
// Disconnecting the medium makes disk handles that are still open fail, and unplugging frees the
// number; the number must be read before the reset.
void VirtualDiskService::end_attachment(OpenVirtualDisk& disk) {
    if (!disk.attachment) return;
    disk.attachment->medium->disconnect();
    disks_.unplug(disk.attachment->disk_number);
    disk.attachment.reset();
}

Result<void> VirtualDiskService::detach(sys::Handle h, std::uint32_t flags,
                                        std::uint32_t provider_flags) {
    if (flags != sys::DETACH_VIRTUAL_DISK_FLAG_NONE || provider_flags != 0)
        return fail(invalid_parameter());
    std::lock_guard lock(mutex_);
    auto disk = find(h);
    if (!disk) return fail(disk.error());
    // Detaching takes its own right, but closing the handle ends the attachment without it.
    if (((*disk)->access & sys::VIRTUAL_DISK_ACCESS_DETACH) == 0)
        return fail(error(win32::ERROR_ACCESS_DENIED));
    if (!(*disk)->attachment) return fail(hresult_error(sys::ERROR_VIRTDISK_NOT_VIRTUAL_DISK));
    end_attachment(**disk);
    return {};
}

void VirtualDiskService::close(sys::Handle h) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(h);
    // An unknown or already closed handle is ignored.
    if (it == open_.end()) return;
    // Must precede the erase: afterwards the disk number is lost and the disk would stay plugged
    // in.
    end_attachment(it->second);
    open_.erase(it);
}

}  // namespace kd::emulated
