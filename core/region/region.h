// What a copy reads: the ordered, gap-free cover of a source disk by regions, each read from a
// snapshot device or live from the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image/image_source.h"

namespace kd {

// A region read from a snapshot device rather than the live disk.
struct RegionSnapshot {
    std::string device_path;
    std::uint64_t device_offset = 0;
    friend bool operator==(const RegionSnapshot&, const RegionSnapshot&) = default;
};

// The used part of a region: only `copy_ranges` are copied and only `verify_ranges` compared.
// `copy_ranges` are `verify_ranges` with small gaps bridged.
struct RegionMap {
    std::vector<ByteRange> verify_ranges;
    std::vector<ByteRange> copy_ranges;
    friend bool operator==(const RegionMap&, const RegionMap&) = default;
};

// Byte ranges inside a region are relative to its first byte, sorted and non-overlapping.
struct Region {
    std::string description;
    std::vector<ByteRange> zero_ranges;  // written as zeros instead of copied
    std::optional<RegionSnapshot> snapshot;
    std::optional<RegionMap> map;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t end() const { return offset + length; }
    // The ranges copied: the map's copy ranges, or the whole region.
    std::vector<ByteRange> copy_ranges() const;
    // The ranges compared: the map's verify ranges, or the whole region.
    std::vector<ByteRange> verify_ranges() const;
    friend bool operator==(const Region&, const Region&) = default;
};

// A region read live from the disk, copied and verified whole.
Region live_region(std::uint64_t offset, std::uint64_t length, std::string description);

struct CopyPlan {
    std::vector<Region> regions;  // ascending offsets
    std::uint64_t source_size = 0;
};

struct PlanTotals {
    std::uint64_t copy = 0;
    std::uint64_t verify = 0;
    std::uint64_t snapshot = 0;
    std::uint64_t live = 0;
    std::uint64_t skipped = 0;
    friend bool operator==(const PlanTotals&, const PlanTotals&) = default;
};

PlanTotals plan_totals(const CopyPlan& plan);

// Sum of the lengths of `ranges`.
std::uint64_t total_length(const std::vector<ByteRange>& ranges);

}  // namespace kd
