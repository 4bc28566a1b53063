// BitLocker status of the volumes, as WMI reports it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace kd {

struct BitLockerState {
    // Raw ConversionStatus (0..5 named; 6 and up, or 4294967295 when absent, are "other").
    std::uint32_t conversion = 0;
    // Raw ProtectionStatus (0..2 named; absent counts as 2, locked; 3 and up are "other").
    std::uint32_t protection = 0;
    bool operator==(const BitLockerState&) const = default;
};

// Either why the status could not be read, or the state per volume DeviceID.
struct BitLockerTable {
    std::variant<std::string, std::map<std::string, BitLockerState>> content;
};

BitLockerTable read_bitlocker();
// The text shown for one volume (its GUID path).
std::string bitlocker_text(const BitLockerTable& table, const std::string& volume);

}  // namespace kd
