#include "core/copy/plan_chunks.h"

#include <algorithm>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"

namespace kd {

std::vector<PlanChunk> plan_chunks(const CopyPlan& plan) {
    std::vector<PlanChunk> chunks;
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        for (const ByteRange& r : plan.regions[i].copy_ranges()) {
            for (std::uint64_t at = r.start; at < r.end; at += chunk_bytes)
                chunks.push_back({i, at, std::min(chunk_bytes, r.end - at)});
        }
    }
    return chunks;
}

ChunkRecord chunk_record(const Region& region, const std::vector<ByteRange>& verify,
                         const PlanChunk& chunk, std::span<const std::byte> bytes) {
    ChunkRecord record;
    record.data = ranges_in_chunk(verify, chunk.offset, chunk.length);
    record.fingerprint = chunk_fingerprint(bytes, record.data);
    record.key = ChunkLedger::key_of(region.offset + chunk.offset, chunk.length,
                                     range_layout_hash(record.data));
    return record;
}

bool chunk_needs_writing(const ChunkRecord& record, const ChunkLedger& ledger, std::uint64_t at,
                         std::uint64_t length, std::uint64_t written_below, CopyStats& stats) {
    const bool rechecked = at < written_below;
    if (rechecked) stats.rechecked_bytes += length;
    if (record.key && ledger.holds(*record.key, record.fingerprint)) {
        stats.unchanged_bytes += length;
        return false;
    }
    if (rechecked) stats.rewritten_bytes += length;
    return true;
}

std::optional<std::vector<ByteRange>> plan_chunk_data(const CopyPlan& plan, std::uint64_t at,
                                                      std::uint64_t length,
                                                      std::uint64_t layout_hash) {
    const auto region = std::ranges::find_if(
        plan.regions, [&](const Region& r) { return r.offset <= at && at + length <= r.end(); });
    if (region == plan.regions.end()) return std::nullopt;
    auto data = ranges_in_chunk(region->verify_ranges(), at - region->offset, length);
    if (range_layout_hash(data) != layout_hash) return std::nullopt;
    return data;
}

std::optional<CopyError> RegionReaders::read(const Region& region, std::uint64_t offset,
                                             std::span<std::byte> buffer,
                                             std::uint64_t failure_offset) {
    DiskReader* reader = &disk_;
    std::uint64_t base = region.offset;
    if (region.snapshot) {
        auto it = snapshots_.find(region.snapshot->device_path);
        if (it == snapshots_.end()) {
            auto opened = open_snapshot_(region.snapshot->device_path);
            if (!opened) return read_error(region.offset, opened.error(), phase_);
            it = snapshots_.emplace(region.snapshot->device_path, std::move(*opened)).first;
        }
        reader = it->second.get();
        base = region.snapshot->device_offset;
    }
    if (auto r = reader->read_at(base + offset, buffer); !r)
        return read_error(failure_offset, r.error(), phase_);
    return std::nullopt;
}

}  // namespace kd
