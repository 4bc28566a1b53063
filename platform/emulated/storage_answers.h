// The fixed-size answers of an emulated disk's metadata control codes, in Windows' byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/emulated/disk_description.h"

namespace kd::emulated {

// STORAGE_DEVICE_DESCRIPTOR with the described strings after the header, in the order vendor,
// product, revision, serial; a string the description leaves out has offset 0.
std::vector<std::byte> device_descriptor_answer(const DiskDescription& disk);

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR.
std::vector<std::byte> alignment_answer(const DiskDescription& disk);

// DISK_GEOMETRY_EX with its partition information (taken from the drive layout answer) and an
// empty detection record.
std::vector<std::byte> geometry_answer(const DiskDescription& disk, std::uint64_t disk_size,
                                       std::span<const std::byte> drive_layout);

// GET_LENGTH_INFORMATION.
std::vector<std::byte> length_answer(std::uint64_t disk_size);

// GET_DISK_ATTRIBUTES.
std::vector<std::byte> attributes_answer(std::uint64_t attributes);

}  // namespace kd::emulated
