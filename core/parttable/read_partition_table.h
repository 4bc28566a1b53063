// The byte parser: the partition table of anything that can be read sector by sector (an image
// source, a target read back after a copy), from the raw bytes of its first sectors.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/parttable/partition_table.h"
#include "platform/result.h"

namespace kd {

// What the parser needs of a source: a positioned read, its size in bytes and its logical
// sector size.
struct SectorSource {
    std::function<Result<void>(std::uint64_t offset, std::span<std::byte> buffer)> read_at;
    std::uint64_t size = 0;
    std::uint32_t sector_size = 0;
};

// Never fails: every read error or inconsistency ends in a smaller answer (a GPT that does not
// check out falls back to the MBR reading, an MBR to RAW). Only the checks below are made; CRCs
// and the backup header are not examined.
PartitionTable read_partition_table(const SectorSource& source);

// Any reader with read_at(offset, buffer), size() and sector_size() (an image source).
template <class Reader>
requires requires(Reader& r, std::uint64_t o, std::span<std::byte> b) {
    { r.read_at(o, b) } -> std::same_as<Result<void>>;
    { r.size() } -> std::convertible_to<std::uint64_t>;
    { r.sector_size() } -> std::convertible_to<std::uint32_t>;
}
PartitionTable read_partition_table(Reader& reader) {
    return read_partition_table(
        SectorSource{[&reader](std::uint64_t offset, std::span<std::byte> buffer) {
                         return reader.read_at(offset, buffer);
                     },
                     reader.size(), reader.sector_size()});
}

}  // namespace kd
