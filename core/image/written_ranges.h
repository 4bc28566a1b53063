// The byte ranges written so far, in any order, kept ascending and merged: for a new image, the
// ranges it can hold data in (everything else of it still reads as zeros).
#pragma once

#include <cstdint>
#include <vector>

#include "core/image/image_source.h"

namespace kd {

class WrittenRanges {
  public:
    // Adds [start, end); touching or overlapping ranges become one.
    void add(std::uint64_t start, std::uint64_t end);
    const std::vector<ByteRange>& ranges() const { return ranges_; }

  private:
    std::vector<ByteRange> ranges_;
};

}  // namespace kd
