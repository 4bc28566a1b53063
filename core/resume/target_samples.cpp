#include "core/resume/target_samples.h"

#include <fmt/format.h>

#include "core/copy/fingerprint.h"
#include "core/win/aligned_buffer.h"

namespace kd {

std::optional<std::string> target_sample_mismatch(const ResumeLedger& ledger,
                                                  const TargetRead& read_target,
                                                  std::uint64_t target_size,
                                                  const ChunkDataRanges& data_ranges,
                                                  std::size_t samples) {
    std::vector<const LedgerChunk*> data;
    for (const LedgerChunk& c : ledger.chunks) {
        if (c.layout_hash != zero_range_layout_hash &&
            c.target_offset + c.length <= ledger.frontier)
            data.push_back(&c);
    }
    if (data.empty() || samples == 0) return std::nullopt;
    AlignedBuffer buffer(data.front()->length);
    // Evenly spread, the first and the last chunk included.
    const std::size_t n = std::min(samples, data.size());
    for (std::size_t k = 0; k < n; ++k) {
        const LedgerChunk& c = *data[n == 1 ? 0 : k * (data.size() - 1) / (n - 1)];
        const auto ranges = data_ranges(c);
        if (!ranges) continue;
        if (buffer.bytes().size() < c.length) buffer = AlignedBuffer(c.length);
        const auto bytes = buffer.bytes().first(c.length);
        if (c.target_offset + c.length > target_size)
            return fmt::format("ends before byte {}, which the interrupted run wrote",
                               c.target_offset + c.length);
        if (auto r = read_target(c.target_offset, bytes); !r)
            return fmt::format("could not be read at byte {}: {}", c.target_offset,
                               r.error().message());
        if (chunk_fingerprint(bytes, *ranges) != c.fingerprint)
            return fmt::format("no longer holds what the interrupted run wrote at byte {}: it was "
                               "written to since",
                               c.target_offset);
    }
    return std::nullopt;
}

}  // namespace kd
