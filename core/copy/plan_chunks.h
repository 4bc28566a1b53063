// The chunks of a plan copy, shared by the copy and its verification so that both cut the
// regions the same way and number the chunks alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_error.h"
#include "core/copy/copy_stats.h"
#include "core/copy/disk_reader.h"
#include "core/region/region.h"

namespace kd {

struct PlanChunk {
    std::size_t region = 0;    // index in the plan
    std::uint64_t offset = 0;  // relative to the region
    std::uint64_t length = 0;
};

// Each region's copy ranges (or the whole region) from their starts, in pieces of at most one
// chunk, in plan order.
std::vector<PlanChunk> plan_chunks(const CopyPlan& plan);

// What the ledger records of a chunk of `region` holding `bytes`: where it lies with the layout
// of its data (the key), and the fingerprint of that data. `verify` is the region's
// verify_ranges(), worked out once per region by the caller.
struct ChunkRecord {
    std::optional<ChunkKey> key;
    std::uint64_t fingerprint = 0;
    std::vector<ByteRange> data;  // the chunk's data ranges, relative to the chunk
};
ChunkRecord chunk_record(const Region& region, const std::vector<ByteRange>& verify,
                         const PlanChunk& chunk, std::span<const std::byte> bytes);

// Whether the chunk at target offset `at` must be written: the ledger does not show it holding
// what `record` says. Counted in `stats`: unchanged when it need not be; below `written_below`
// (what an interrupted run wrote, when resumed) re-checked, and rewritten when it must be.
bool chunk_needs_writing(const ChunkRecord& record, const ChunkLedger& ledger, std::uint64_t at,
                         std::uint64_t length, std::uint64_t written_below, CopyStats& stats);

// The data ranges (relative to the chunk) of the chunk of `plan` at target offset `at`, `length`
// long, when the chunk's data lies as `layout_hash` says; nothing otherwise.
std::optional<std::vector<ByteRange>> plan_chunk_data(const CopyPlan& plan, std::uint64_t at,
                                                      std::uint64_t length,
                                                      std::uint64_t layout_hash);

// The reading side of one pass: the source disk, and each snapshot device opened once.
class RegionReaders {
  public:
    RegionReaders(DiskReader& disk, SnapshotOpener open_snapshot,
                  ReadPhase phase = ReadPhase::FirstCopy)
        : disk_(disk), open_snapshot_(std::move(open_snapshot)), phase_(phase) {}

    // Reads `buffer` at `offset` of the region; a failure (an unopenable snapshot device
    // included) is a read failure at `failure_offset`.
    std::optional<CopyError> read(const Region& region, std::uint64_t offset,
                                  std::span<std::byte> buffer, std::uint64_t failure_offset);

  private:
    DiskReader& disk_;
    SnapshotOpener open_snapshot_;
    ReadPhase phase_;
    std::map<std::string, std::unique_ptr<DiskReader>> snapshots_;
};

}  // namespace kd
