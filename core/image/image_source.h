// The read interface of every image reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"

namespace kd {

// A byte range [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - start; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Ascending, non-overlapping ranges clipped to the disk's size; nothing when the image cannot
// tell (only readers of plain files answer that).
using AllocatedRanges = std::optional<std::vector<ByteRange>>;

class ImageSource {
  public:
    virtual ~ImageSource() = default;

    // Fills `buffer` from byte `offset` of the virtual disk; parts the image does not hold read
    // as zeros. A range that overflows or ends beyond `size` fails with 0x80070026 and reads
    // nothing.
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t sector_size() const = 0;
    // The byte ranges the image holds data for (touching ranges merged), or unknown.
    virtual Result<AllocatedRanges> allocated_ranges() = 0;
    // Reads continued after a partial transfer.
    virtual std::uint32_t short_reads() const = 0;
    // Whether some of the data is stored compressed (and is inflated as it is read).
    virtual bool compressed() const { return false; }
};

// Appends [start, end) to ascending `ranges`, merging it into the last one when they touch.
void append_range(std::vector<ByteRange>& ranges, std::uint64_t start, std::uint64_t end);

}  // namespace kd
