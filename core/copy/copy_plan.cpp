#include "core/copy/copy_plan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"
#include "core/copy/plan_chunks.h"
#include "core/copy/read_ahead.h"
#include "core/copy/timed_write.h"
#include "core/copy/write_pipeline.h"
#include "core/image/zero_bytes.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t first_difference(std::span<const std::byte> a, std::span<const std::byte> b) {
    auto [ia, ib] = std::ranges::mismatch(a, b);
    return static_cast<std::size_t>(ia - a.begin());
}

bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the chunk just written back; a difference is answered by one rewrite, whose outcome
// only chooses the verdict.
std::optional<CopyError> read_back(ImageSink& sink, std::uint64_t at,
                                   std::span<const std::byte> written,
                                   std::span<std::byte> buffer) {
    auto back = buffer.first(written.size());
    if (auto r = sink.read_at(at, back); !r)
        return read_error(at, r.error(), ReadPhase::AfterWrites);
    if (same_bytes(written, back)) return std::nullopt;
    const std::size_t d = first_difference(written, back);
    const std::vector<std::byte> first_back(back.begin() + d,
                                            back.begin() + std::min(back.size(), d + 16));
    bool took = false;
    if (sink.write_at(at, written)) took = sink.read_at(at, back) && same_bytes(written, back);
    return read_back_error(at, at + d, written.subspan(d), first_back, took);
}

class PlanCopy {
  public:
    PlanCopy(DiskReader& source, const CopyPlan& plan, ImageSink& sink, ChunkLedger& ledger,
             ChunkFingerprints& fingerprints, const PlanCopyOptions& options,
             const CopyControl& control)
        : plan_(plan),
          sink_(sink),
          ledger_(ledger),
          fingerprints_(fingerprints),
          options_(options),
          control_(control),
          // A new image reads as zeros everywhere: its first pass writes only what holds data
          // (read-back compares whole chunks, so it writes them whole).
          sparse_first_pass_(sink.is_image() && options.stage == "write" && !options.read_back),
          // Only the first copy reads before anything was written; Delta Sync passes follow it.
          readers_(source, options.open_snapshot,
                   options.stage == "write" ? ReadPhase::FirstCopy : ReadPhase::AfterWrites) {}

    std::expected<CopyStats, CopyError> run() {
        const auto start = Clock::now();
        if (auto e = check_sizes(plan_.source_size, sink_.size(), sink_.sector_size()))
            return std::unexpected(*e);
        fingerprints_.clear();
        total_ = plan_totals(plan_).copy;
        const std::vector<PlanChunk> chunks = plan_chunks(plan_);
        if (options_.read_back) read_back_buffer_ = AlignedBuffer(chunk_bytes);
        auto result = copy(chunks);
        stats_.elapsed = Clock::now() - start;
        if (!result) {
            CopyError stopped = result.error();
            stopped.stats = stats_;
            return std::unexpected(std::move(stopped));
        }
        return stats_;
    }

  private:
    std::expected<void, CopyError> copy(const std::vector<PlanChunk>& chunks) {
        // Each region's data ranges, worked out once, before the reading thread uses them.
        std::vector<std::vector<ByteRange>> verify;
        for (const Region& region : plan_.regions)
            verify.push_back(region.verify_ranges());
        // The chunks left to the live-region pass, with the fingerprint recorded for each; the
        // others are read, in order.
        std::vector<std::optional<std::uint64_t>> deferred(chunks.size());
        std::vector<std::size_t> read;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (options_.defer_live_below) deferred[i] = recorded_live(chunks[i], verify);
            if (!deferred[i]) read.push_back(i);
        }
        // The reading thread also fingerprints what it read, so that one write follows another
        // without waiting for the hashing.
        // Read-back compares each write before the next one.
        const std::size_t depth = WritePipeline::depth_for(sink_, !options_.read_back);
        std::array<ChunkRecord, ReadAhead::max_slots> records;
        ReadAhead ahead(
            read.size(),
            [&](std::size_t k, std::size_t slot, std::span<std::byte> buffer) {
                const PlanChunk& c = chunks[read[k]];
                const Region& region = plan_.regions[c.region];
                const auto bytes = buffer.first(c.length);
                auto failed = readers_.read(region, c.offset, bytes, region.offset + c.offset);
                if (!failed) records[slot] = chunk_record(region, verify[c.region], c, bytes);
                return failed;
            },
            depth);
        // Declared after the reading: its writes in flight end before the buffers go.
        WritePipeline writes(sink_, stats_, depth);
        std::size_t next = 0, k = 0;
        for (std::size_t r = 0; r < plan_.regions.size(); ++r) {
            const Region& region = plan_.regions[r];
            for (; next < chunks.size() && chunks[next].region == r; ++next) {
                const PlanChunk& c = chunks[next];
                std::optional<CopyError> given;
                if (deferred[next]) {
                    given = defer(writes, region, c, *deferred[next]);
                } else {
                    auto buffer = ahead.next();
                    if (!buffer) return std::unexpected(buffer.error());
                    given = copy_chunk(writes, ahead, region, c, records[ahead.slot_of(k++)],
                                       buffer->first(c.length));
                }
                if (given) return std::unexpected(*given);
                if (control_.cancelled()) {
                    if (auto e = writes.drain()) return std::unexpected(*e);
                    if (done_ < total_) return std::unexpected(cancelled_error(done_));
                }
            }
            // The zero ranges and the region's end follow everything before them.
            if (auto e = writes.drain()) return std::unexpected(*e);
            if (auto e = write_zero_ranges(region)) return std::unexpected(*e);
            if (options_.stage == "write") control_.reach(region.end(), done_, total_);
        }
        ahead.stop();
        stats_.read_time = ahead.read_time();
        return {};
    }

    // The fingerprint the ledger holds for a live chunk below `written_below`, laid out as now.
    std::optional<std::uint64_t> recorded_live(const PlanChunk& c,
                                               const std::vector<std::vector<ByteRange>>& verify) const {
        const Region& region = plan_.regions[c.region];
        const std::uint64_t t = region.offset + c.offset;
        if (region.snapshot || t >= options_.written_below) return std::nullopt;
        const auto key = ChunkLedger::key_of(
            t, c.length, range_layout_hash(ranges_in_chunk(verify[c.region], c.offset, c.length)));
        return key ? ledger_.fingerprint_of(*key) : std::nullopt;
    }

    std::optional<CopyError> defer(WritePipeline& writes, const Region& region, const PlanChunk& c,
                                   std::uint64_t recorded) {
        fingerprints_.push_back(recorded);
        stats_.rechecked_bytes += c.length;
        stats_.deferred_bytes += c.length;
        const std::uint64_t end = region.offset + c.offset + c.length;
        return writes.give(end, {}, [this, end, n = c.length] {
            advance(n, end);
            return std::optional<CopyError>();
        });
    }

    // A chunk is done: the progress and how far the copy reached.
    void advance(std::uint64_t length, std::uint64_t end) {
        done_ += length;
        control_.report(options_.stage, done_, total_);
        if (options_.stage == "write") control_.reach(end, done_, total_);
    }

    std::optional<CopyError> copy_chunk(WritePipeline& writes, ReadAhead& ahead,
                                        const Region& region, const PlanChunk& c,
                                        const ChunkRecord& record,
                                        std::span<const std::byte> chunk) {
        const std::uint64_t f = record.fingerprint;
        fingerprints_.push_back(f);
        const std::uint64_t t = region.offset + c.offset;
        std::span<const std::byte> queued;  // the chunk's one write, left to the pipeline
        std::optional<ChunkKey> entered;    // the ledger's, once the write is done
        const bool written =
            chunk_needs_writing(record, ledger_, t, c.length, options_.written_below, stats_);
        if (written) {
            if (options_.stage == "write") control_.before_writing(t + c.length);
            if (sparse_first_pass_ && t >= options_.written_below) {
                if (auto e = write_held(t, chunk, record.data)) return e;
            } else {
                queued = chunk;
            }
            entered = record.key;
        }
        return writes.give(t, queued, [&, this, t, f, chunk, written, entered] {
            if (written && options_.read_back) {
                if (auto e = read_back(sink_, t, chunk, read_back_buffer_.bytes())) return e;
            }
            if (entered) ledger_.enter(*entered, f);
            ahead.release();
            timed_offline_check(sink_, stats_, t);
            advance(chunk.size(), t + chunk.size());
            return std::optional<CopyError>();
        });
    }

    std::optional<CopyError> write_zero_ranges(const Region& region) {
        for (const ByteRange& z : region.zero_ranges) {
            if (zeros_.size() == 0) zeros_ = AlignedBuffer(chunk_bytes);
            for (std::uint64_t at = z.start; at < z.end; at += chunk_bytes) {
                const std::uint64_t n = std::min(chunk_bytes, z.end - at);
                const auto piece = zeros_.bytes().first(n);
                const std::uint64_t t = region.offset + at;
                const std::uint64_t f = block_hash(piece);
                const auto key = ChunkLedger::key_of(t, n, zero_range_layout_hash);
                if (!(key && ledger_.holds(*key, f))) {
                    // A new image already reads zeros here; later passes find them unchanged.
                    if (!sparse_first_pass_ || t < options_.written_below) {
                        if (options_.stage == "write") control_.before_writing(t + n);
                        if (auto e = write(t, piece)) return e;
                    }
                    if (key) ledger_.enter(*key, f);
                }
                stats_.zeroed_bytes += n;
            }
        }
        return std::nullopt;
    }

    std::optional<CopyError> write(std::uint64_t t, std::span<const std::byte> bytes) {
        return timed_write(sink_, stats_, t, bytes);
    }

    // Writes the 4 KiB blocks of the chunk (aligned on the disk, so that a format's blocks and
    // clusters line up with them) where the data it holds (`held`, relative to the chunk: the
    // used clusters, or all of a region read whole) is not all zeros, each run of them with one
    // write. Free clusters and zeros are left to the image, which reads zeros there.
    std::optional<CopyError> write_held(std::uint64_t t, std::span<const std::byte> chunk,
                                        const std::vector<ByteRange>& held) {
        // Blocks and ranges both ascend: one walk through the ranges serves every block.
        std::size_t first = 0;
        const auto holds_data = [&](std::uint64_t s, std::uint64_t e) {
            while (first < held.size() && held[first].end <= s)
                ++first;
            for (std::size_t j = first; j < held.size() && held[j].start < e; ++j) {
                const std::uint64_t a = std::max(s, held[j].start), b = std::min(e, held[j].end);
                if (a < b && !is_all_zero(chunk.subspan(a, b - a))) return true;
            }
            return false;
        };
        std::uint64_t run_start = 0, run_end = 0;  // the run being gathered; empty when equal
        for (std::uint64_t s = 0; s < chunk.size();) {
            const std::uint64_t e =
                std::min<std::uint64_t>(chunk.size(), (t + s) / zero_skip_block * zero_skip_block +
                                                          zero_skip_block - t);
            if (!holds_data(s, e)) {
                stats_.zero_skipped_bytes += e - s;
            } else if (run_end == s && run_end > run_start) {
                run_end = e;
            } else {
                if (run_end > run_start) {
                    if (auto err = write(t + run_start,
                                         chunk.subspan(run_start, run_end - run_start)))
                        return err;
                }
                run_start = s;
                run_end = e;
            }
            s = e;
        }
        if (run_end > run_start)
            return write(t + run_start, chunk.subspan(run_start, run_end - run_start));
        return std::nullopt;
    }

    const CopyPlan& plan_;
    ImageSink& sink_;
    ChunkLedger& ledger_;
    ChunkFingerprints& fingerprints_;
    const PlanCopyOptions& options_;
    const CopyControl& control_;
    const bool sparse_first_pass_;
    RegionReaders readers_;
    AlignedBuffer read_back_buffer_{0};
    AlignedBuffer zeros_{0};
    CopyStats stats_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace

std::expected<CopyStats, CopyError> copy_plan(DiskReader& source, const CopyPlan& plan,
                                              ImageSink& sink, ChunkLedger& ledger,
                                              ChunkFingerprints& fingerprints,
                                              const PlanCopyOptions& options,
                                              const CopyControl& control) {
    return PlanCopy(source, plan, sink, ledger, fingerprints, options, control).run();
}

}  // namespace kd
