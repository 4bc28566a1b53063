// A prepared physical disk as the target of a clone: unbuffered, write-through transfers,
// and the watch for Windows bringing the disk back online underneath the copy.
#pragma once

#include <cstdint>
#include <optional>

#include "core/image/image_sink.h"
#include "core/volume/attribute_guard.h"
#include "core/win/sector_device.h"

namespace kd {

class PhysicalTarget final : public ImageSink {
  public:
    // `writer`: the disk opened for reading and writing, unbuffered and write-through. `guard`
    // holds the attribute handle, which the offline check reads through, and restores the
    // attributes when the target goes.
    // `beside`, when given, is the disk opened a second time in the same way: a write through
    // it can run while one through `writer` does.
    PhysicalTarget(DeviceHandle writer, std::optional<DeviceHandle> beside, AttributeGuard guard,
                   std::uint64_t size, std::uint32_t sector_size);

    // Any offset and length within the disk: a transfer that is not whole sectors from an
    // aligned buffer goes through a bounce buffer, reading the sectors it only partly covers.
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        return disk_.write_at(offset, bytes);
    }
    bool takes_write_beside() const override { return beside_.has_value(); }
    Result<void> write_beside(std::uint64_t offset, std::span<const std::byte> bytes) override;
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return disk_.read_at(offset, buffer);
    }
    std::uint64_t size() const override { return disk_.size(); }
    std::uint32_t sector_size() const override { return disk_.sector_size(); }
    bool is_image() const override { return false; }
    std::uint32_t reconnects() const override;
    std::uint32_t short_writes() const override;
    // An attribute query that fails tells nothing and is not an error.
    Result<void> check_offline(std::uint64_t position) override;
    std::optional<std::uint64_t> online_at() const override { return online_at_; }
    // Every write went through to the device already.
    Result<void> finish() override { return {}; }
    // Every write goes through to the disk before it returns; nothing else is kept.
    Result<WriterState> checkpoint() override { return WriterState{}; }

    AttributeGuard& guard() { return guard_; }

  private:
    SectorDevice disk_;
    std::optional<SectorDevice> beside_;
    AttributeGuard guard_;
    std::optional<std::uint64_t> online_at_;
};

}  // namespace kd
