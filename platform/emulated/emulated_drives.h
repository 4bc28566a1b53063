// The drive letters of the emulated machine: which exist (GetLogicalDrives), their types
// (GetDriveTypeW), mapped network drives (WNetGetConnectionW), and where a path that starts
// with a drive letter leads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/emulated/machine_description.h"

namespace kd::emulated {

class EmulatedDrives {
  public:
    explicit EmulatedDrives(const MachineDescription& machine) : machine_(machine) {}

    // Bit 0 for A: ... bit 25 for Z:.
    std::uint32_t mask() const;
    // GetDriveTypeW on "X:\" (either separator, any case); DRIVE_NO_ROOT_DIR for anything else
    // or a letter the machine lacks.
    std::uint32_t type_of(std::string_view root) const;
    // WNetGetConnectionW on "X:": the remote name; ERROR_MORE_DATA when it needs more than
    // `capacity` characters with its terminating zero, ERROR_NOT_CONNECTED for a drive that is
    // not a mapped network drive, ERROR_BAD_DEVICE for a name that is not a drive letter.
    Result<std::string> connection(std::string_view local_name, std::uint32_t capacity) const;

    struct OnDrive {
        const DriveDescription* drive = nullptr;
        std::string_view rest;  // the path after "X:" and its separators
    };
    // The described drive a path starts with ("X:" then a separator or the end).
    std::optional<OnDrive> locate(std::string_view path) const;
    // The drive whose root is exactly this path ("X:\" or "X:/").
    const DriveDescription* at_root(std::string_view root) const;

  private:
    const DriveDescription* drive(char letter) const;
    bool seen(const DriveDescription& d) const;

    const MachineDescription& machine_;
};

}  // namespace kd::emulated
