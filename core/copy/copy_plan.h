// The plan copy: a physical source disk copied region by region into the target.
#pragma once

#include <expected>
#include <string_view>

#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_control.h"
#include "core/copy/copy_error.h"
#include "core/copy/copy_stats.h"
#include "core/copy/disk_reader.h"
#include "core/image/image_sink.h"
#include "core/region/region.h"

namespace kd {

struct PlanCopyOptions {
    bool read_back = false;
    // "write" for the first copy, "delta" and "live" for the later passes.
    std::string_view stage = "write";
    SnapshotOpener open_snapshot = open_snapshot_device;
    // A resumed first copy: the target holds what an earlier run wrote below this offset, so a
    // new image is written sparsely only from here on (below, a chunk that changed is written
    // whole and a zero range as zeros).
    std::uint64_t written_below = 0;
    // With `written_below`: a chunk there of a region read live, recorded in the ledger with its
    // present layout, is neither read nor written: the live-region pass that follows reads every
    // live region anyway and rewrites what differs from the ledger.
    bool defer_live_below = false;
};

// Copies the plan's copy ranges and writes its zero ranges. Chunks the ledger shows unchanged
// are not written; `fingerprints` is this pass's list, one entry per chunk in copy order.
std::expected<CopyStats, CopyError> copy_plan(DiskReader& source, const CopyPlan& plan,
                                              ImageSink& sink, ChunkLedger& ledger,
                                              ChunkFingerprints& fingerprints,
                                              const PlanCopyOptions& options,
                                              const CopyControl& control);

}  // namespace kd
