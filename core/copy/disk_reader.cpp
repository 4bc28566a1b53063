/*
 * Opens a snapshot device and wraps it in a reader that owns the handle, so the device stays open
 * as long as the returned reader lives.
 */
#include "core/copy/disk_reader.h"

namespace kd {
namespace {

class OwnedDeviceReader final : public DiskReader {
  public:
    explicit OwnedDeviceReader(DeviceHandle device) : device_(std::move(device)) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return device_.read_at(offset, buffer);
    }

  private:
    DeviceHandle device_;
};

}  // namespace

Result<std::unique_ptr<DiskReader>> open_snapshot_device(const std::string& device_path) {
    // Unbuffered access requires sector-aligned offsets, lengths and buffer addresses from callers
    // of read_at.
    auto device = open_device(device_path, sys::GENERIC_READ,
                              sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH);
    if (!device) return fail(device.error());
    return std::make_unique<OwnedDeviceReader>(std::move(*device));
}

}  // namespace kd
