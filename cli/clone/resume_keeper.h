// Keeps the resume ledger of a clone run: after a few seconds of copying the target is made
// durable and the ledger rewritten in one step, so it never says more than the target holds.
// A run that completes removes it; any other ending leaves it for `clone --resume`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/copy/chunk_ledger.h"
#include "core/image/image_sink.h"
#include "core/resume/resume_ledger.h"

namespace kd {

class ResumeKeeper {
  public:
    // `base`: the run's name, what it resumes, its options, source and target. `path`: where
    // the ledger goes. `superseded`: the ledger of the run this one continues, removed once
    // this run's own ledger stands in for it.
    ResumeKeeper(std::string path, ResumeLedger base, std::optional<std::string> superseded);

    // After a chunk of the copy: a checkpoint once the interval has passed since the last one.
    void reached(ImageSink& sink, const ChunkLedger& chunks, std::uint64_t frontier,
                 std::uint64_t done, std::uint64_t total);
    // Before the copy writes a chunk ending at `chunk_end`: a target that keeps stale writes
    // gets a checkpoint first whenever the chunk would pass the fence, which moves it on.
    void writing(ImageSink& sink, const ChunkLedger& chunks, std::uint64_t chunk_end);
    // A checkpoint now (the end of a pass), at the frontier and progress reached so far.
    void checkpoint(ImageSink& sink, const ChunkLedger& chunks);
    // The ledger a later run resumes from now: this run's once written, else the one it
    // continues; nothing when there is none.
    std::optional<std::string> standing() const;
    // Removes the ledger (and the one it superseded): the run completed.
    void remove();

    const std::string& path() const { return path_; }
    bool written() const { return written_; }

  private:
    void write(ImageSink& sink, const ChunkLedger& chunks);
    // Ends the ledger: removed, with a warning saying why.
    void give_up(const std::string& why);

    std::string path_;
    ResumeLedger ledger_;
    std::optional<std::string> superseded_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_;
    bool written_ = false;
    bool failed_ = false;  // one warning, then no more attempts
};

}  // namespace kd
