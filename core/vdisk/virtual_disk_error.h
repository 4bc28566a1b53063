// What can go wrong when the program hands a VHD or VHDX to the Windows virtual disk service,
// each with the message the operator reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

struct VirtualDiskError {
    enum class Kind {
        InUse,       // opening met a sharing violation
        OpenFailed,  // opening failed otherwise
        AttachFailed,
        NoDevicePath,            // attached, but the device path was not reported
        UnrecognisedDevicePath,  // attached, but the device path names no physical drive
        TargetExists,
        UnsupportedExtension,
        CreateFailed,
    };
    Kind kind;
    std::string message;
};

template <class T>
using VirtualDiskResult = std::expected<T, VirtualDiskError>;

// The failure of OpenVirtualDisk: "in use" for a sharing violation (0x80070020), else "could
// not open".
VirtualDiskError open_failed(std::string_view path, const Error& error);
VirtualDiskError attach_failed(std::string_view path, const Error& error);
VirtualDiskError no_device_path(std::string_view path, const Error& error);
VirtualDiskError unrecognised_device_path(std::string_view path, std::string_view device_path);
VirtualDiskError target_exists(std::string_view path);
// `extension` is empty when the path has none.
VirtualDiskError unsupported_extension(std::string_view path, std::string_view extension);
VirtualDiskError create_failed(std::string_view path, const Error& error);

}  // namespace kd
