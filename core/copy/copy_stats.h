// What a finished copy counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kd {

struct CopyStats {
    using Duration = std::chrono::nanoseconds;
    std::uint64_t written_bytes = 0;       // handed to the target's write_at
    std::uint64_t unchanged_bytes = 0;     // plan copy: skipped, the ledger shows them unchanged
    std::uint64_t zeroed_bytes = 0;        // plan copy: zero ranges written (or found unchanged)
    std::uint64_t empty_bytes = 0;         // whole copy: never allocated in the source, not written
    std::uint64_t zero_skipped_bytes = 0;  // whole copy to an image: all-zero 4 KiB blocks, also of a plan copy
    // A resumed copy: the bytes below the earlier run's frontier read and compared with what
    // that run wrote, and of those the bytes that differed and were written again.
    std::uint64_t rechecked_bytes = 0;
    std::uint64_t rewritten_bytes = 0;
    // Of the rechecked bytes, those read live that the live-region pass compares instead.
    std::uint64_t deferred_bytes = 0;
    // Whole copy: the source's allocated total, when it reported its allocated ranges.
    std::optional<std::uint64_t> allocated_bytes;
    Duration read_time{};
    Duration write_time{};
    Duration offline_check_time{};
    Duration elapsed{};
};

}  // namespace kd
