#include "cli/clone/resume_keeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cli/console/screen.h"
#include "core/diag/trace.h"
#include "core/record/text_file.h"
#include "platform/sys.h"

namespace kd {
namespace {

using Clock = std::chrono::steady_clock;

// Every few seconds of copying; KORVADISK_CHECKPOINT_MS sets another interval (0: after every
// chunk), up to ten minutes.
Clock::duration checkpoint_interval() {
    std::uint32_t ms = 5000;
    if (auto text = sys::host().environment("KORVADISK_CHECKPOINT_MS")) {
        std::uint32_t given = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), given);
        if (ec == std::errc() && end == text->data() + text->size() && given <= 600000)
            ms = given;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

ResumeKeeper::ResumeKeeper(std::string path, ResumeLedger base,
                           std::optional<std::string> superseded)
    : path_(std::move(path)),
      ledger_(std::move(base)),
      superseded_(std::move(superseded)),
      interval_(checkpoint_interval()),
      last_(Clock::now()) {}

void ResumeKeeper::reached(ImageSink& sink, const ChunkLedger& chunks, std::uint64_t frontier,
                           std::uint64_t done, std::uint64_t total) {
    // The next checkpoint makes durable all that was handed to the target up to here. A resumed
    // run starts below the frontier it continues from: the target holds data up to there
    // whatever this run has reached.
    ledger_.total_bytes = total;
    ledger_.frontier = std::max(ledger_.frontier, frontier);
    ledger_.done_bytes = std::min(std::max(ledger_.done_bytes, done), total);
    if (failed_ || Clock::now() - last_ < interval_) return;
    write(sink, chunks);
}

void ResumeKeeper::writing(ImageSink& sink, const ChunkLedger& chunks, std::uint64_t chunk_end) {
    if (failed_ || !sink.keeps_stale_writes() || chunk_end <= ledger_.fence) return;
    // A fence a 256th of the disk ahead (at least 256 MiB): a few hundred checkpoints at most,
    // and a continued run clears no more than that.
    const std::uint64_t span = std::max<std::uint64_t>(std::uint64_t{256} << 20, sink.size() / 256);
    ledger_.fence = chunk_end + span;
    write(sink, chunks);
}

void ResumeKeeper::checkpoint(ImageSink& sink, const ChunkLedger& chunks) {
    if (!failed_) write(sink, chunks);
}

void ResumeKeeper::write(ImageSink& sink, const ChunkLedger& chunks) {
    const auto start = Clock::now();
    // The target first: the ledger must never say more than the target holds.
    auto state = sink.checkpoint();
    if (!state) {
        // A target that cannot be continued keeps no ledger; anything else is worth a word.
        if (state.error().win32_code() != 50)
            give_up(fmt::format("the target could not be made durable for a later resume: {}",
                                state.error().message()));
        failed_ = true;
        return;
    }
    ledger_.writer = std::move(*state);
    ledger_.chunks.clear();
    ledger_.chunks.reserve(chunks.size());
    chunks.each([&](const ChunkKey& key, std::uint64_t fingerprint) {
        ledger_.chunks.push_back({key.target_offset, key.length, key.layout_hash, fingerprint});
    });
    std::ranges::sort(ledger_.chunks, {}, &LedgerChunk::target_offset);
    if (auto r = replace_text_file(path_, ledger_text(ledger_)); !r) {
        give_up(fmt::format("the resume ledger {} could not be written: {}", path_,
                            r.error().message()));
        return;
    }
    written_ = true;
    trace(fmt::format("checkpoint: frontier {}, {} chunks", ledger_.frontier, ledger_.chunks.size()));
    if (superseded_) {
        (void)sys::host().delete_file(*superseded_);
        superseded_.reset();
    }
    last_ = Clock::now();
    // Writing a large ledger must stay a small share of the copy's time.
    interval_ = std::max(interval_, 20 * (last_ - start));
}

void ResumeKeeper::give_up(const std::string& why) {
    failed_ = true;
    // An older checkpoint would no longer bound what this run writes from here on.
    if (written_) (void)sys::host().delete_file(path_);
    written_ = false;
    say("");
    say(fmt::format("warning: {}; this run cannot be resumed.", why));
}

std::optional<std::string> ResumeKeeper::standing() const {
    if (written_) return path_;
    return superseded_;
}

void ResumeKeeper::remove() {
    if (written_) (void)sys::host().delete_file(path_);
    if (superseded_) (void)sys::host().delete_file(*superseded_);
    written_ = false;
    superseded_.reset();
}

}  // namespace kd
