// The BitLocker objects of the emulated machine: one Win32_EncryptableVolume per volume the
// description puts under BitLocker management.
#pragma once

#include <vector>

#include "platform/emulated/emulated_wmi.h"
#include "platform/emulated/volume_description.h"

namespace kd::emulated {

inline constexpr const char* bitlocker_namespace =
    "root\\CIMV2\\Security\\MicrosoftVolumeEncryption";

// Adds the instances to the BitLocker namespace, unless the machine lacks it.
void add_encryptable_volumes(EmulatedWmi& wmi, const std::vector<VolumeDescription>& volumes);

}  // namespace kd::emulated
