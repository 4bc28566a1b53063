// Why a copy or verification stopped, in the words the operator reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/copy/copy_stats.h"
#include "platform/result.h"

namespace kd {

struct CopyError {
    enum class Kind {
        ChunkSize,   // the chunk is not a whole number of the target's sectors
        SourceSize,  // the source is not a whole number of the target's sectors
        TargetSize,  // the target is smaller than the source
        Read,
        Write,
        ReadBack,  // a chunk did not read back as written
        Cancelled,
    };
    Kind kind;
    std::string message;
    std::uint64_t offset = 0;  // the byte the failing transfer started at (or the bytes done)
    // What a copy had done when it stopped (a copy's failures and cancellation carry it).
    std::optional<CopyStats> stats;
};

CopyError chunk_size_error(std::uint32_t sector_size);
CopyError source_size_error(std::uint64_t source_size, std::uint32_t sector_size);
CopyError target_size_error(std::uint64_t source_size, std::uint64_t target_size);
// When a read happens: only the first copy's first read can fail with the target untouched.
enum class ReadPhase { FirstCopy, AfterWrites, Verification };
CopyError read_error(std::uint64_t offset, const Error& error,
                     ReadPhase phase = ReadPhase::FirstCopy);
CopyError write_error(std::uint64_t offset, const Error& error);
// `second_write_took`: the rewrite read back as written.
CopyError read_back_error(std::uint64_t chunk_offset, std::uint64_t first_difference,
                          std::span<const std::byte> written, std::span<const std::byte> read_back,
                          bool second_write_took);
CopyError cancelled_error(std::uint64_t bytes_done);

// The bytes from the start of `bytes`, at most 16, as upper-case hex pairs separated by spaces.
std::string hex_dump(std::span<const std::byte> bytes);

// The preconditions of both copy modes, checked before anything is read.
std::optional<CopyError> check_sizes(std::uint64_t source_size, std::uint64_t target_size,
                                     std::uint32_t sector_size);

}  // namespace kd
