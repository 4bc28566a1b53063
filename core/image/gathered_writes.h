// Small writes that follow one another in a file (compressed clusters of a few hundred bytes),
// gathered into few large ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image_file.h"
#include "platform/result.h"

namespace kd {

class GatheredWrites {
  public:
    explicit GatheredWrites(ImageFile& file) : file_(file) {}

    // Writes `bytes` at `offset`, soon or at the next flush. A gap after what is gathered
    // shorter than a file-system block is filled with zeros (the file reads as zeros there
    // anyway); anything else first writes out what is gathered, so that a longer gap stays a
    // hole that takes no space.
    Result<void> write(std::uint64_t offset, std::span<const std::byte> bytes);
    Result<void> flush();
    // The end of everything written or gathered so far.
    std::uint64_t end() const { return end_; }
    // A file written earlier, continued: what it holds ends at `end`.
    void continue_at(std::uint64_t end) { end_ = end; }

  private:
    static constexpr std::size_t limit_ = 4 << 20;
    static constexpr std::uint64_t largest_gap_ = 4095;

    ImageFile& file_;
    std::uint64_t start_ = 0;  // where bytes_ goes
    std::vector<std::byte> bytes_;
    std::uint64_t end_ = 0;
};

}  // namespace kd
