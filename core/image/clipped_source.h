// An image read only up to a smaller size: restoring an image whose end holds no data (a fixed
// VHD's padding) onto a disk that has room for everything before it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/image/image_source.h"

namespace kd {

class ClippedSource final : public ImageSource {
  public:
    ClippedSource(std::unique_ptr<ImageSource> source, std::uint64_t size)
        : source_(std::move(source)), size_(size) {}

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return source_->sector_size(); }
    Result<AllocatedRanges> allocated_ranges() override;
    std::uint32_t short_reads() const override { return source_->short_reads(); }

  private:
    std::unique_ptr<ImageSource> source_;
    std::uint64_t size_;
};

// Where the image's data ends: the end of its last allocated range (0 when it holds none), or
// nothing when it cannot tell.
std::optional<std::uint64_t> data_end(const AllocatedRanges& ranges);

}  // namespace kd
