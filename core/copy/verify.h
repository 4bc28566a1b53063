// Verification: the target read back and compared with the source after the copy, and the
// diagnosis of the first difference.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_control.h"
#include "core/copy/copy_error.h"
#include "core/copy/disk_reader.h"
#include "core/image/image_sink.h"
#include "core/image/image_source.h"
#include "core/region/region.h"

namespace kd {

// What the source held when the differing chunk was copied, by its copy-time fingerprint.
enum class CopyTimeRecord { Same, Changed, None };

struct MismatchReport {
    std::uint64_t offset = 0;  // the first differing byte
    std::string region;        // the region's description, "whole-disk copy" in the whole mode
    bool snapshot = false;     // the region was read from a snapshot
    std::string source_dump;   // from the first difference
    std::string target_dump;
    bool target_all_zero = false;
    bool source_stable = false;  // read identically twice
    bool target_stable = false;
    // Whether rewriting the source's bytes there and reading them again matched; not tried on
    // an image, which is finished before it is verified and is never written again.
    std::optional<bool> rewrite_took;
    std::uint32_t short_writes = 0;
    std::optional<std::uint64_t> online_at;
    CopyTimeRecord record = CopyTimeRecord::None;
    std::uint64_t chunks_reexamined = 0;
    std::uint64_t chunks_changed = 0;
};

struct VerifyResult {
    std::optional<MismatchReport> mismatch;  // absent: the target matches
    std::uint64_t verified_bytes = 0;        // compared with what the source holds
    // Read back from the target.
    std::uint64_t read_bytes = 0;
    // Of those, compared and found empty on both sides (the whole mode: what the target holds
    // and the source does not). A plan's bridged free space is read but never compared.
    std::uint64_t empty_bytes = 0;
    std::chrono::nanoseconds elapsed{};
};

// Said by both modes once their preconditions hold.
inline constexpr std::string_view verify_announcement =
    "Verifying: reading the target back and comparing it against the source...";

// Compares each chunk's verify ranges, cut as the plan copy cut them; `fingerprints` is the
// copy's list.
std::expected<VerifyResult, CopyError> verify_plan(
    DiskReader& source, const CopyPlan& plan, ImageSink& sink,
    const ChunkFingerprints& fingerprints, const CopyControl& control,
    const SnapshotOpener& open_snapshot = open_snapshot_device);

// Compares every byte of [0, byte_count) that either side holds; bytes neither holds are zeros
// on both and are not read.
std::expected<VerifyResult, CopyError> verify_whole(ImageSource& source, ImageSink& sink,
                                                    std::uint64_t byte_count,
                                                    const CopyControl& control);

// The report's lines, each ending in a line break.
std::string mismatch_report_text(const MismatchReport& report);

}  // namespace kd
