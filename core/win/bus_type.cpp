/*
 * Maps the Windows bus number to a kind and the kind to its display name, keeping the raw number
 * beside it.
 */
#include "core/win/bus_type.h"

#include <fmt/format.h>

#include <array>

namespace kd {
namespace {

// Indexed by BusKind, so the order must match the enum's.
constexpr std::array<const char*, 19> names = {
    "SCSI",           "ATAPI", "ATA",  "IEEE 1394", "SSA",
    "Fibre Channel",  "USB",   "RAID", "iSCSI",     "SAS",
    "SATA",           "SD",    "MMC",  "Virtual",   "File-backed virtual",
    "Storage Spaces", "NVMe",  "SCM",  "UFS"};

}  // namespace

BusType BusType::from_windows(std::uint32_t value) {
    // Value 11 becomes position 10, "SATA"; 0 and anything from 20 up fall through to Other.
    if (value >= 1 && value <= names.size()) return BusType{static_cast<BusKind>(value - 1), value};
    return BusType{BusKind::Other, value};
}

std::string bus_name(const BusType& bus) {
    if (bus.kind == BusKind::Other) return fmt::format("Unknown (0x{:X})", bus.raw);
    return names[static_cast<std::size_t>(bus.kind)];
}

}  // namespace kd
