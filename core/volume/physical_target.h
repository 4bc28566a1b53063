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
    PhysicalTarget(DeviceHandle writer, AttributeGuard guard, std::uint64_t size,
                   std::uint32_t sector_size);

    // Any offset and length within the disk: a transfer that is not whole sectors from an
    // aligned buffer goes through a bounce buffer, reading the sectors it only partly covers.
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        return disk_.write_at(offset, bytes);
    }
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return disk_.read_at(offset, buffer);
    }
    std::uint64_t size() const override { return disk_.size(); }
    std::uint32_t sector_size() const override { return disk_.sector_size(); }
    bool is_image() const override { return false; }
    std::uint32_t reconnects() const override { return disk_.handle().reconnects(); }
    std::uint32_t short_writes() const override { return disk_.handle().short_writes(); }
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
    AttributeGuard guard_;
    std::optional<std::uint64_t> online_at_;
};

}  // namespace kd
