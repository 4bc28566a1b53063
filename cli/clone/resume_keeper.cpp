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
    // What was handed to the target is made durable before any ledger says so.
    // A resumed run starts below the frontier it continues from: the target holds data up to
    // there whatever this run has reached.
    ledger_.total_bytes = total;
    ledger_.frontier = std::max(ledger_.frontier, frontier);
    ledger_.done_bytes = std::min(std::max(ledger_.done_bytes, done), total);
    if (failed_ || Clock::now() - last_ < interval_) return;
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
        failed_ = true;
        // A target that cannot be continued keeps no ledger; anything else is worth a word.
        if (state.error().win32_code() != 50) {
            say("");
            say(fmt::format("warning: the target could not be made durable for a later resume: {}",
                            state.error().message()));
        }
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
        failed_ = true;
        say("");
        say(fmt::format("warning: the resume ledger {} could not be written: {}; this run cannot "
                        "be resumed past its last checkpoint.",
                        path_, r.error().message()));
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
