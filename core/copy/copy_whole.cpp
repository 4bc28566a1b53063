/*
 * Copies a whole image source to the target in ascending chunks of at most `chunk_bytes`. Reading
 * runs ahead of the copying loop and leaves a fingerprint record beside each buffer; the loop
 * matches those records to its own chunk offsets, asks whether the chunk needs writing, and passes
 * it to the write pipeline. The step given along with each chunk updates the ledger, frees the
 * buffer and reports progress. From `written_below_` on, an image receives only the blocks that
 * hold data, written directly by the loop instead of through the pipeline.
 */
#include "core/copy/copy_whole.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/copy/copy_constants.h"
#include "core/copy/fingerprint.h"
#include "core/copy/plan_chunks.h"
#include "core/copy/read_ahead.h"
#include "core/copy/timed_write.h"
#include "core/copy/write_pipeline.h"
#include "core/diag/size_text.h"
#include "core/image/zero_bytes.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;

// Serves one copy: `stats_` is only added to and never reset, so a second run on the same object
// would count on from the first.
class WholeCopy {
  public:
    WholeCopy(ImageSource& source, ImageSink& sink, ChunkLedger& ledger,
              std::uint64_t written_below, const CopyControl& control)
        : source_(source),
          sink_(sink),
          ledger_(ledger),
          written_below_(written_below),
          control_(control),
          image_(sink.is_image()) {}

    std::expected<CopyStats, CopyError> run() {
        const auto start = Clock::now();
        const std::uint64_t size = source_.size();
        // A size mismatch returns before anything is read and carries no stats, unlike a failure
        // from the copy itself.
        if (auto e = check_sizes(size, sink_.size(), sink_.sector_size()))
            return std::unexpected(*e);
        // A source that cannot tell its allocated ranges is read in full.
        if (auto known = source_.allocated_ranges(); known && known->has_value())
            ranges_ = std::move(**known);
        // Must follow the range query, because both the wording and the allocated total depend on
        // `ranges_`.
        announce(size);
        auto copied = copy(size);
        stats_.elapsed = Clock::now() - start;
        if (!copied) {
            CopyError stopped = copied.error();
            stopped.stats = stats_;
            return std::unexpected(std::move(stopped));
        }
        return stats_;
    }

  private:
    void announce(std::uint64_t size) {
        if (ranges_) {
            // The total can exceed the disk size if the source reports ranges past its end; the
            // subtraction below is unsigned, so that case shows 0 as empty.
            const std::uint64_t allocated = total_length(*ranges_);
            stats_.allocated_bytes = allocated;
            control_.line(
                fmt::format("Copying about {} of data. The other {} of this {} disk is "
                            "empty",
                            size_text(allocated),
                            size_text(size > allocated ? size - allocated : 0), size_text(size)));
        } else {
            control_.line(
                fmt::format("Reading {} and writing only what is not empty ...", size_text(size)));
        }
    }

    static std::uint64_t total_length(const std::vector<ByteRange>& ranges) {
        std::uint64_t total = 0;
        for (const ByteRange& r : ranges)
            total += r.length();
        return total;
    }

    // The allocated parts of [at, at + n), relative to `at`; the whole chunk when unknown.
    std::vector<ByteRange> pieces(std::uint64_t at, std::uint64_t n) const {
        if (!ranges_) return {ByteRange{0, n}};
        return ranges_in_chunk(*ranges_, at, n);
    }

    // `parts`: the chunk's allocated pieces.
    std::optional<CopyError> read_chunk(std::uint64_t at, std::span<std::byte> chunk,
                                        const std::vector<ByteRange>& parts) const {
        // `cursor` is the end of the last piece handled. With pieces [1 MiB, 2 MiB) and [4 MiB, 5
        // MiB) of an 8 MiB chunk, a disk target gets zeros at 0 to 1 and 2 to 4 MiB inside the
        // loop, and at 5 to 8 MiB after it.
        std::uint64_t cursor = 0;
        for (const ByteRange& p : parts) {
            // An image target never looks at the holes; a disk target receives them as zeros.
            if (!image_ && p.start > cursor)
                std::memset(chunk.data() + cursor, 0, p.start - cursor);
            if (auto r = source_.read_at(at + p.start, chunk.subspan(p.start, p.length())); !r)
                return read_error(at, r.error());
            cursor = p.end;
        }
        if (!image_ && cursor < chunk.size())
            std::memset(chunk.data() + cursor, 0, chunk.size() - cursor);
        return std::nullopt;
    }

    std::expected<void, CopyError> copy(std::uint64_t size) {
        // The chunks that are read: to an image, those the source allocated; to a disk, all.
        std::vector<std::uint64_t> read_offsets;
        // The last chunk may be short: 20 MiB gives offsets 0, 8 and 16 MiB, the last with 4 MiB.
        for (std::uint64_t at = 0; at < size; at += chunk_bytes) {
            if (!image_ || !ranges_ || !pieces(at, std::min(chunk_bytes, size - at)).empty())
                read_offsets.push_back(at);
        }
        // The reading thread also fingerprints what it read (the bytes the target receives).
        std::array<ChunkRecord, ReadAhead::max_slots> records;
        const std::size_t depth = WritePipeline::depth_for(sink_, true);
        ReadAhead ahead(
            read_offsets.size(),
            [&](std::size_t i, std::size_t slot, std::span<std::byte> buffer) {
                const std::uint64_t at = read_offsets[i];
                const auto chunk = buffer.first(std::min(chunk_bytes, size - at));
                // The record shares its slot with the buffer, so it holds for this chunk only
                // until the buffer is released and the slot is filled again.
                ChunkRecord& r = records[slot];
                r.data = pieces(at, chunk.size());
                auto failed = read_chunk(at, chunk, r.data);
                if (!failed) {
                    // A disk receives the holes too, as zeros.
                    if (!image_) r.data = {ByteRange{0, chunk.size()}};
                    // Reading for an image leaves the gaps between pieces unfilled, so the
                    // fingerprint is taken with the data ranges. The layout hash in the key keeps
                    // a chunk whose allocation changed from matching its old entry.
                    r.fingerprint = chunk_fingerprint(chunk, r.data);
                    r.key = ChunkLedger::key_of(at, chunk.size(), range_layout_hash(r.data));
                }
                return failed;
            },
            depth);
        // Declared after the reading: its writes in flight end before the buffers go.
        WritePipeline writes(sink_, stats_, depth);
        std::size_t next = 0;
        for (std::uint64_t at = 0; at < size; at += chunk_bytes) {
            const std::uint64_t n = std::min(chunk_bytes, size - at);
            std::span<const std::byte> queued;
            std::optional<ChunkKey> entered;  // the ledger's, once the write is done
            std::uint64_t fingerprint = 0;
            // Both sequences ascend, so comparing with the next unread offset is enough; `next`
            // moves on only when a buffer is taken, which keeps it in step with the reading.
            const bool was_read = next < read_offsets.size() && read_offsets[next] == at;
            if (was_read) {
                auto buffer = ahead.next();
                if (!buffer) return std::unexpected(buffer.error());
                const ChunkRecord& record = records[ahead.slot_of(next++)];
                auto prepared = prepare_chunk(at, buffer->first(n), record);
                if (!prepared) return std::unexpected(prepared.error());
                queued = prepared->queued;
                if (prepared->written) entered = record.key;
                fingerprint = record.fingerprint;
            } else {
                // Reached only for an image target with known ranges, when no piece falls in this
                // chunk.
                stats_.empty_bytes += n;
            }
            // Chunks without a write pass through here too, so that their progress takes its turn
            // behind earlier chunks. The step may run after this iteration has ended, hence the
            // loop's values are captured by copy, including the key and fingerprint from the
            // reusable record.
            auto given = writes.give(at, queued, [&, at, n, was_read, entered, fingerprint] {
                if (entered) ledger_.enter(*entered, fingerprint);
                if (was_read) {
                    ahead.release();
                    timed_offline_check(sink_, stats_, at);
                }
                control_.report("write", at + n, size, stats_.written_bytes);
                // The copy starts at 0 and leaves out no chunk, so the frontier and the bytes done
                // are the same number.
                control_.reach(at + n, at + n, size);
                return std::optional<CopyError>();
            });
            if (given) return std::unexpected(*given);
            // Cancelling after the last chunk changes nothing, as the copy is complete. Otherwise
            // the writes in flight finish first, so that the reported byte count is true, and a
            // failure among them is returned instead of the cancellation. For 20 MiB, a cancel
            // seen after the second chunk reports 16 MiB.
            if (control_.cancelled() && at + n < size) {
                if (auto e = writes.drain()) return std::unexpected(*e);
                return std::unexpected(cancelled_error(at + n));
            }
        }
        // The remaining steps still release read buffers, so they finish before the reading is
        // stopped; its time is taken last.
        if (auto e = writes.drain()) return std::unexpected(*e);
        ahead.stop();
        stats_.read_time = ahead.read_time();
        return {};
    }

    // What a chunk leaves to the write pipeline: its one write (nothing when it was written
    // here, piece by piece, or needs no writing) and whether it is written.
    struct Prepared {
        std::span<const std::byte> queued;
        // True even when a sparse write found only zeros and wrote nothing: the chunk is dealt
        // with and its ledger entry is due.
        bool written = false;
    };

    std::expected<Prepared, CopyError> prepare_chunk(std::uint64_t at,
                                                     std::span<const std::byte> chunk,
                                                     const ChunkRecord& record) {
        if (!chunk_needs_writing(record, ledger_, at, chunk.size(), written_below_, stats_))
            return Prepared{};
        // Comes before `write_sparse`, which writes at once and does not wait for the pipeline.
        control_.before_writing(at + chunk.size());
        // The record's data ranges are the chunk's allocated pieces in an image.
        if (!(image_ && at >= written_below_)) return Prepared{chunk, true};
        if (auto e = write_sparse(at, chunk, record.data)) return std::unexpected(*e);
        return Prepared{{}, true};
    }

    // The allocated bytes of the chunk that lie in 4 KiB blocks (counted from the chunk's
    // start) holding a non-zero byte, each contiguous run with one write.
    std::optional<CopyError> write_sparse(std::uint64_t at, std::span<const std::byte> chunk,
                                          const std::vector<ByteRange>& parts) {
        // 8 MiB in blocks of 4 KiB gives 2048 flags, so the chunk must not be longer than
        // `chunk_bytes`.
        constexpr std::size_t blocks = chunk_bytes / zero_skip_block;
        std::array<bool, blocks> data{};
        std::uint64_t allocated = 0;
        // Two pieces can share a block, so all flags are settled before anything is written. If
        // [0, 1024) is zero and [2048, 4096) is not, block 0 counts as data and both pieces are
        // written, in two writes because of the gap.
        for (const ByteRange& p : parts) {
            allocated += p.length();
            for (std::uint64_t s = p.start; s < p.end;) {
                const std::size_t b = s / zero_skip_block;
                // Steps end at block borders or at the piece's end: a piece starting at 6144 first
                // yields 6144 to 8192 in block 1, then whole blocks from 8192.
                const std::uint64_t e = std::min(p.end, (b + 1) * zero_skip_block);
                if (!data[b]) data[b] = !is_all_zero(chunk.subspan(s, e - s));
                s = e;
            }
        }
        stats_.empty_bytes += chunk.size() - allocated;
        std::uint64_t run_start = 0, run_end = 0;  // the run being gathered; empty when equal
        for (const ByteRange& p : parts) {
            for (std::uint64_t s = p.start; s < p.end;) {
                const std::size_t b = s / zero_skip_block;
                const std::uint64_t e = std::min(p.end, (b + 1) * zero_skip_block);
                if (!data[b]) {
                    // The run is not closed here; `run_end` stays behind, so the next data block
                    // no longer touches it and triggers its write.
                    stats_.zero_skipped_bytes += e - s;
                } else if (run_end == s && run_end > run_start) {
                    run_end = e;
                } else {
                    if (run_end > run_start) {
                        if (auto err = write(at + run_start,
                                             chunk.subspan(run_start, run_end - run_start)))
                            return err;
                    }
                    run_start = s;
                    run_end = e;
                }
                s = e;
            }
        }
        // The loop writes a run only when a later one begins, so the last is still pending.
        if (run_end > run_start)
            return write(at + run_start, chunk.subspan(run_start, run_end - run_start));
        return std::nullopt;
    }

    std::optional<CopyError> write(std::uint64_t t, std::span<const std::byte> bytes) {
        return timed_write(sink_, stats_, t, bytes);
    }

    ImageSource& source_;
    ImageSink& sink_;
    ChunkLedger& ledger_;
    const std::uint64_t written_below_;
    const CopyControl& control_;
    const bool image_;
    // No value means the source could not tell; an empty list means nothing is allocated. The
    // reading thread uses it through `pieces`, so it must not change once the copy has begun.
    std::optional<std::vector<ByteRange>> ranges_;
    CopyStats stats_;
};

}  // namespace

std::expected<CopyStats, CopyError> copy_whole(ImageSource& source, ImageSink& sink,
                                               ChunkLedger& ledger, std::uint64_t written_below,
                                               const CopyControl& control) {
    // Each call starts with fresh stats; the ledger is what carries over from one call to the
    // next.
    return WholeCopy(source, sink, ledger, written_below, control).run();
}

}  // namespace kd
