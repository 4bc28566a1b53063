// Before a run is continued, a few of the chunks the interrupted run wrote are read back from
// the target and compared with the fingerprints it recorded: a target written to since then (by
// another program, or another clone) is not continued.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/image/image_source.h"
#include "core/resume/resume_ledger.h"

namespace kd {

// The data ranges (relative to the chunk) that the copy fingerprints in a recorded chunk, as
// the present run lays the copy out; nothing when its layout differs from the recorded one.
using ChunkDataRanges = std::function<std::optional<std::vector<ByteRange>>(const LedgerChunk&)>;

// Reads the target (a disk, or the image as its continued writer reads it).
using TargetRead = std::function<Result<void>(std::uint64_t offset, std::span<std::byte> buffer)>;

// Samples up to `samples` recorded data chunks below the frontier, spread over them. Returns
// what differs, completing "the target ..."; a chunk that cannot be read counts as differing.
std::optional<std::string> target_sample_mismatch(const ResumeLedger& ledger,
                                                  const TargetRead& read_target,
                                                  std::uint64_t target_size,
                                                  const ChunkDataRanges& data_ranges,
                                                  std::size_t samples = 8);

}  // namespace kd
