#include "cli/clone/resume_run.h"

#include <fmt/format.h>

#include "cli/commands/resume_review.h"
#include "core/copy/fingerprint.h"
#include "core/copy/plan_chunks.h"
#include "core/diag/exe_info.h"
#include "core/image/continue_image.h"
#include "core/record/clone_log.h"
#include "core/resume/target_samples.h"
#include "core/win/physical_disk_source.h"
#include "platform/sys.h"

namespace kd {

std::optional<ResumeKeeper> resume_keeper(const CloneRequest& request, const ReviewResult& r,
                                          const RunTarget& target) {
    if (!r.target.disk && !target.format()) return std::nullopt;
    auto folder = exe_folder();
    if (!folder) return std::nullopt;
    ResumeLedger base;
    base.run = clone_log_name(r.record.timestamp_utc, sys::host().process_id());
    base.options = ledger_options(request, r.target.merge_gap);
    base.source = recorded_source(r);
    base.target = recorded_target(r);
    std::optional<std::string> superseded;
    if (const ResumeFrom* from = request.resume.get()) {
        base.resumed_from = from->ledger.run;
        base.frontier = from->ledger.frontier;
        base.done_bytes = from->ledger.done_bytes;
        base.total_bytes = from->ledger.total_bytes;
        superseded = from->ledger_path;
    }
    std::string path = join_path(*folder, ledger_name_for(base.run));
    return ResumeKeeper(std::move(path), std::move(base), std::move(superseded));
}

std::optional<std::string> resumed_target_differs(const ResumeLedger& ledger,
                                                  const ReviewResult& r,
                                                  const std::optional<CopyPlan>& plan,
                                                  ImageSource& source, ImageSink* image) {
    std::unique_ptr<ImageSource> disk;
    TargetRead read;
    std::uint64_t size = 0;
    if (image) {
        read = [image](std::uint64_t at, std::span<std::byte> b) { return image->read_at(at, b); };
        size = image->size();
    } else {
        auto opened = open_physical_disk_source(r.target.disk->number, r.target.disk->size_bytes,
                                                r.target.disk->logical_sector_bytes);
        if (!opened)
            return fmt::format("could not be opened for reading: {}", opened.error().message());
        disk = std::move(*opened);
        read = [&](std::uint64_t at, std::span<std::byte> b) { return disk->read_at(at, b); };
        size = disk->size();
    }
    // A whole copy fingerprints what the target receives: the source's allocated pieces in an
    // image, every byte on a disk.
    std::optional<std::vector<ByteRange>> allocated;
    if (!plan && !r.target.disk) {
        if (auto known = source.allocated_ranges(); known && known->has_value())
            allocated = std::move(**known);
    }
    const ChunkDataRanges data = [&](const LedgerChunk& c) -> std::optional<std::vector<ByteRange>> {
        if (plan) return plan_chunk_data(*plan, c.target_offset, c.length, c.layout_hash);
        auto ranges = allocated ? ranges_in_chunk(*allocated, c.target_offset, c.length)
                                : std::vector<ByteRange>{ByteRange{0, c.length}};
        if (range_layout_hash(ranges) != c.layout_hash) return std::nullopt;
        return ranges;
    };
    return target_sample_mismatch(ledger, read, size, data);
}

}  // namespace kd
