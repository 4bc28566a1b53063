/*
 * Builds the VirtualDiskError for a failure on the way to an attached disk: a kind that callers
 * can test and a finished sentence for the operator. Most functions here format the path with the
 * system's Error or another detail and pass both to make. open_failed picks its kind from the
 * error code, and unsupported_extension picks its wording by whether there is an extension. The
 * message owns its text, so the string views passed in need to live only for the call.
 */
#include "core/vdisk/virtual_disk_error.h"

#include <fmt/format.h>

#include "core/image/image_errors.h"

namespace kd {
namespace {

// The HRESULT form of Win32 error 32 (0x20). A bare 32 would not match and would end up as
// OpenFailed.
constexpr std::uint32_t sharing_violation = 0x80070020;

VirtualDiskError make(VirtualDiskError::Kind kind, std::string message) {
    return {kind, std::move(message)};
}

}  // namespace

VirtualDiskError open_failed(std::string_view path, const Error& error) {
    using enum VirtualDiskError::Kind;
    if (error.code == sharing_violation) {
        return make(InUse,
                    fmt::format("{} is in use by another process. If this is a VM's disk, the VM "
                                "is probably running - shut it down, or take a checkpoint so the "
                                "parent becomes read-only.",
                                path));
    }
    return make(OpenFailed,
                fmt::format("could not open {} as a virtual disk: {}", path, error.message()));
}

VirtualDiskError attach_failed(std::string_view path, const Error& error) {
    return make(VirtualDiskError::Kind::AttachFailed,
                fmt::format("could not attach {}: {}", path, error.message()));
}

VirtualDiskError no_device_path(std::string_view path, const Error& error) {
    // attach() returns this after the attach itself succeeded; its handle closes on return, so the
    // disk is gone again by the time the message is read.
    return make(VirtualDiskError::Kind::NoDevicePath,
                fmt::format("{} attached but Windows did not report its device path: {}", path,
                            error.message()));
}

VirtualDiskError unrecognised_device_path(std::string_view path, std::string_view device_path) {
    return make(VirtualDiskError::Kind::UnrecognisedDevicePath,
                fmt::format("{} attached as an unrecognised device path {}", path, device_path));
}

VirtualDiskError target_exists(std::string_view path) {
    return make(VirtualDiskError::Kind::TargetExists, already_exists_message(path));
}

VirtualDiskError unsupported_extension(std::string_view path, std::string_view extension) {
    constexpr std::string_view formats =
        "Use .vhdx, .vhd, .vmdk, .vdi, .qcow2, .hdd, .img or .raw (--format vhd-fixed or "
        "vmdk-flat for a fixed VHD or a flat VMDK).";
    // An extension of "iso" is quoted back; the path ".vhdx" arrives with an empty one and gets
    // the wording without it.
    if (extension.empty())
        return make(VirtualDiskError::Kind::UnsupportedExtension,
                    fmt::format("{} has no extension, so it names no image format this can "
                                "write. {}",
                                path, formats));
    return make(VirtualDiskError::Kind::UnsupportedExtension,
                fmt::format("{} has extension {}, which is not an image format this can write. {}",
                            path, extension, formats));
}

// For a staged target a failed create names the partial file, while a refused file name is
// reported under the final path with code 0.
VirtualDiskError create_failed(std::string_view path, const Error& error) {
    return make(VirtualDiskError::Kind::CreateFailed,
                fmt::format("{} could not be created: {}", path, error.message()));
}

}  // namespace kd
