// Delta Sync and the cut-over hold: after the first copy of a snapshotted disk, further passes
// from fresh snapshots rewrite only the chunks that changed, until a pass rewrites little; the
// hold then re-synchronises every 30 seconds until the operator asks for the final pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/clone/clone_endings.h"
#include "cli/clone/source_plan.h"
#include "cli/commands/clone_request.h"
#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_stats.h"
#include "core/copy/disk_reader.h"
#include "core/image/image_sink.h"

namespace kd {

// A pass that rewrites fewer bytes than this ends Delta Sync.
inline constexpr std::uint64_t delta_convergence_bytes = 64ull << 20;
inline constexpr std::uint32_t hold_interval_seconds = 30;

struct DeltaRun {
    const CloneRequest& request;
    SourcePlan& source;  // the plan and snapshots, replaced by every pass that completes
    DiskReader& reader;
    ImageSink& sink;
    ChunkLedger& ledger;
    ChunkFingerprints& fingerprints;  // the last completed pass's
    CopyStats& last_copy;             // the last completed pass's counters
    std::string from;
    std::string to;
    AuditRecord& record;
    RunEnding& end;
};

// Runs the requested passes and the hold. Returns the exit status when the run ends here
// (cancelled, or a pass that could not write); nothing when it goes on to its next stage.
std::optional<int> run_delta_sync(DeltaRun& run);

}  // namespace kd
