// The source side of a plan copy: the source disk and the snapshot devices of its regions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/win/device_handle.h"
#include "platform/result.h"

namespace kd {

class DiskReader {
  public:
    virtual ~DiskReader() = default;
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
};

// Reads through an open device handle.
class DeviceReader final : public DiskReader {
  public:
    explicit DeviceReader(DeviceHandle& device) : device_(device) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return device_.read_at(offset, buffer);
    }

  private:
    DeviceHandle& device_;
};

// Opens a snapshot device for reading.
using SnapshotOpener = std::function<Result<std::unique_ptr<DiskReader>>(const std::string&)>;

// Read access, unbuffered and write-through.
Result<std::unique_ptr<DiskReader>> open_snapshot_device(const std::string& device_path);

}  // namespace kd
