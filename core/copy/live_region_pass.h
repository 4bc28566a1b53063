// After the copy of a source disk: the regions read from the live disk (no snapshot holds them
// still) are read again and compared with what the copy wrote (the fingerprints in the chunk
// ledger; the target is not read), and what changed is rewritten, until a pass finds nothing or
// the passes run out. Verification reads the target afterwards, and finds a lost write.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_control.h"
#include "core/copy/copy_error.h"
#include "core/copy/disk_reader.h"
#include "core/image/image_sink.h"
#include "core/region/region.h"

namespace kd {

inline constexpr std::uint32_t live_region_max_passes = 3;

struct LiveRegionResult {
    std::uint32_t passes = 0;
    std::uint64_t rewritten_bytes = 0;
    // The descriptions of the regions that differed, in plan order, each once.
    std::vector<std::string> changed_regions;
    // The last pass allowed still rewrote something.
    bool still_changing = false;
    // Of the rewritten bytes, those below `written_below` (a resumed run's frontier).
    std::uint64_t rewritten_below = 0;
};

// The total length of the plan's regions read live.
std::uint64_t live_region_bytes(const CopyPlan& plan);

// Compares each live region's copy ranges in chunks of up to 8 MiB with the fingerprints the
// ledger holds for them, and enters what it rewrites; progress stage "live".
std::expected<LiveRegionResult, CopyError> live_region_pass(DiskReader& source,
                                                            const CopyPlan& plan, ImageSink& sink,
                                                            ChunkLedger& ledger,
                                                            const CopyControl& control,
                                                            std::uint64_t written_below = 0);

}  // namespace kd
