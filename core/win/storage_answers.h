// Readers of the storage stack's fixed-layout answers that make up a disk's identity card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/win/bus_type.h"

namespace kd {

// What the device descriptor (STORAGE_DEVICE_DESCRIPTOR) says about a disk.
struct DeviceFacts {
    std::optional<std::string> model;  // vendor and product joined by a space, or either one
    std::optional<std::string> serial;
    BusType bus = BusType::from_windows(0);
    bool removable = false;

    friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};
// An answer shorter than the 40-byte descriptor header gives the facts of a silent device: no
// model or serial, bus value 0, not removable.
DeviceFacts read_device_descriptor(std::span<const std::byte> answer);

struct SectorSizes {
    std::uint32_t logical = 512;
    std::uint32_t physical = 512;
    friend bool operator==(const SectorSizes&, const SectorSizes&) = default;
};
// From STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR: a logical size of 0 reads 512, a physical size of
// 0 reads as the logical one; an answer shorter than 28 bytes gives 512/512.
SectorSizes read_alignment_descriptor(std::span<const std::byte> answer);

// DiskSize of DISK_GEOMETRY_EX; 0 when the answer is shorter than 40 bytes or the size is
// negative.
std::uint64_t read_geometry_size(std::span<const std::byte> answer);

}  // namespace kd
