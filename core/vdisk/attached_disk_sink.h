// A new VHDX or VHD, attached through the virtual disk service, written as the disk it became.
// It is an image all the same: empty blocks are not written, so the file holds only the data.
#pragma once

#include <cstdint>
#include <memory>

#include "core/image/image_sink.h"
#include "core/image/written_ranges.h"
#include "core/win/sector_device.h"
#include "core/volume/attribute_guard.h"

namespace kd {

class AttachedDiskSink final : public ImageWriter {
  public:
    AttachedDiskSink(SectorDevice disk, AttributeGuard offline)
        : disk_(std::move(disk)), offline_(std::move(offline)) {}

    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        auto written = disk_.write_at(offset, bytes);
        if (written) written_.add(offset, offset + bytes.size());
        return written;
    }
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return disk_.read_at(offset, buffer);
    }
    std::uint64_t size() const override { return disk_.size(); }
    std::uint32_t sector_size() const override { return disk_.sector_size(); }
    std::uint32_t reconnects() const override { return disk_.handle().reconnects(); }
    // The service writes its own index; what is left is to make the data durable.
    Result<void> finish() override;
    // The image is new: it holds data only where it was written, and verification need not
    // read the rest of a large, mostly empty disk through the service.
    AllocatedRanges allocated_ranges() override { return written_.ranges(); }
    // Writes reach the image through the service: flushed, nothing else to keep.
    Result<WriterState> checkpoint() override;
    // Nothing can cut the image back: what a killed run wrote stays until cleared.
    bool keeps_stale_writes() const override { return true; }
    // Clears what the interrupted run may have written after its checkpoint (below the fence).
    Result<void> forget_beyond(std::uint64_t frontier, std::uint64_t fence) override;
    // A continued image: where the interrupted run may have written, for verification.
    void may_hold_data(std::uint64_t start, std::uint64_t end) { written_.add(start, end); }

  private:
    SectorDevice disk_;
    AttributeGuard offline_;  // holds the disk offline while it is written
    WrittenRanges written_;
};

// Takes the attached disk "\\.\PhysicalDrive{number}" offline (for this boot only), then opens
// it for unbuffered reading and writing.
Result<std::unique_ptr<AttachedDiskSink>> open_attached_disk_sink(std::uint32_t number,
                                                                  std::uint64_t size,
                                                                  std::uint32_t sector_size);

}  // namespace kd
