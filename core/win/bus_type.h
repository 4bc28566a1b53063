// How a disk is attached, as the storage stack's STORAGE_BUS_TYPE reports it.
#pragma once

#include <cstdint>
#include <string>

namespace kd {

// The 19 bus types Windows names (value v maps to position v - 1), and a catch-all for every
// other value, which keeps the raw number.
enum class BusKind : std::uint8_t {
    Scsi,
    Atapi,
    Ata,
    Ieee1394,
    Ssa,
    FibreChannel,
    Usb,
    Raid,
    Iscsi,
    Sas,
    Sata,
    Sd,
    Mmc,
    Virtual,
    FileBackedVirtual,
    StorageSpaces,
    Nvme,
    Scm,
    Ufs,
    Other
};

struct BusType {
    BusKind kind = BusKind::Other;
    std::uint32_t raw = 0;  // the Windows value (kept for every kind)

    static BusType from_windows(std::uint32_t value);
    friend bool operator==(const BusType&, const BusType&) = default;
};

// "SATA", "NVMe", "File-backed virtual", ...; "Unknown (0x7F)" for the catch-all.
std::string bus_name(const BusType& bus);

}  // namespace kd
