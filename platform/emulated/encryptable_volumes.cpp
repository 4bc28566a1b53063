#include "platform/emulated/encryptable_volumes.h"

#include <cstdint>

namespace kd::emulated {
namespace {

// WMI hands a uint32 property over as a VT_I4 holding the same 32 bits; a status the
// description leaves out is a null property.
sys::Variant status(const std::optional<std::uint32_t>& value) {
    if (!value) return sys::Variant{sys::Variant::Type::Null, 0, {}};
    return sys::Variant::of(sys::Variant::Type::I4, static_cast<std::int32_t>(*value));
}

}  // namespace

void add_encryptable_volumes(EmulatedWmi& wmi, const std::vector<VolumeDescription>& volumes) {
    for (const VolumeDescription& v : volumes) {
        if (!v.bitlocker) continue;
        wmi.add_instance(bitlocker_namespace, "Win32_EncryptableVolume",
                         {{"DeviceID", sys::Variant::bstr(volume_guid_path(v))},
                          {"ConversionStatus", status(v.conversion_status)},
                          {"ProtectionStatus", status(v.protection_status)}});
    }
}

}  // namespace kd::emulated
