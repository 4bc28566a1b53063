// A physical disk, or a virtual disk attached as one, read as the source of a copy: unbuffered,
// at any offset and length. A disk cannot tell which of its bytes hold data.
#pragma once

#include <cstdint>
#include <memory>

#include "core/image/image_source.h"
#include "core/win/sector_device.h"

namespace kd {

class PhysicalDiskSource final : public ImageSource {
  public:
    explicit PhysicalDiskSource(SectorDevice disk) : disk_(std::move(disk)) {}

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return disk_.read_at(offset, buffer);
    }
    std::uint64_t size() const override { return disk_.size(); }
    std::uint32_t sector_size() const override { return disk_.sector_size(); }
    Result<AllocatedRanges> allocated_ranges() override { return AllocatedRanges{}; }
    std::uint32_t short_reads() const override { return disk_.handle().short_reads(); }

  private:
    SectorDevice disk_;
};

// Opens "\\.\PhysicalDrive{number}" for unbuffered reading; `size` and `sector_size` come from
// the disk's identity.
Result<std::unique_ptr<PhysicalDiskSource>> open_physical_disk_source(std::uint32_t number,
                                                                      std::uint64_t size,
                                                                      std::uint32_t sector_size);

}  // namespace kd
