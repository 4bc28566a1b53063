// What the caller of a copy or verification gives besides source and target.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "core/copy/copy_progress.h"

namespace kd {

struct CopyControl {
    // Read after each chunk; when set, the copy stops before the next one.
    const std::atomic<bool>* cancel = nullptr;
    CopyProgress* progress = nullptr;
    // The engine's own lines for the operator.
    std::function<void(std::string_view)> say = nullptr;
    // Called on the copying thread after each chunk of a first copy, with the target offset
    // below which every chunk has been handed to the target and the copy's progress; a resume
    // ledger is kept from here.
    std::function<void(std::uint64_t frontier, std::uint64_t done, std::uint64_t total)> reached =
        nullptr;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    void report(std::string_view stage, std::uint64_t done, std::uint64_t total,
                std::optional<std::uint64_t> written = std::nullopt) const {
        if (progress) progress->update(stage, done, total, written);
    }
    // Called on the copying thread before a chunk of a first copy is written, with where it
    // ends: a target that keeps stale writes moves its fence here first.
    std::function<void(std::uint64_t chunk_end)> writing = nullptr;

    void before_writing(std::uint64_t chunk_end) const {
        if (writing) writing(chunk_end);
    }
    void reach(std::uint64_t frontier, std::uint64_t done, std::uint64_t total) const {
        if (reached) reached(frontier, done, total);
    }
    void line(std::string_view text) const {
        if (say) say(text);
    }
};

}  // namespace kd
