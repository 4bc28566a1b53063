// The bytes of the machine's shadow copies, kept copy-on-write: a shadow copy holds nothing when
// it is taken, and the old bytes of a range of a disk are saved for every live shadow copy that
// covers them just before the range first changes. Reading a shadow copy reads the disk and lays
// the saved bytes over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/emulated/volume_description.h"
#include "platform/result.h"

namespace kd::emulated {

class ShadowStore {
  public:
    // Reads a disk's current bytes: the whole range or an error.
    using ReadDisk =
        std::function<Result<void>(std::uint32_t disk, std::uint64_t offset, std::span<std::byte>)>;

    explicit ShadowStore(ReadDisk read_disk) : read_disk_(std::move(read_disk)) {}

    // A shadow copy of the volume on these extents, as it is now: its number N (from 1).
    std::uint32_t take(std::vector<VolumeExtentDescription> extents);
    void drop(std::uint32_t number);
    // The volume's length, or nothing once the shadow copy is gone.
    std::optional<std::uint64_t> length(std::uint32_t number) const;
    // The extents of a live shadow copy (nothing once it is gone).
    std::optional<std::vector<VolumeExtentDescription>> extents(std::uint32_t number) const;

    // Called before `length` bytes at `offset` of `disk` change, whoever changes them.
    void before_change(std::uint32_t disk, std::uint64_t offset, std::uint64_t length);
    // Lays the saved bytes of shadow copy `number` over `buffer`, which holds the current bytes
    // of the volume from `volume_offset`.
    void overlay(std::uint32_t number, std::uint64_t volume_offset,
                 std::span<std::byte> buffer) const;
    // How many bytes the shadow copies hold (for tests: nothing is copied when one is taken).
    std::uint64_t saved_bytes() const;

    static constexpr std::uint64_t block = 512;

  private:
    struct Shadow {
        std::vector<VolumeExtentDescription> extents;
        // Saved blocks by volume offset (a multiple of `block`).
        std::map<std::uint64_t, std::vector<std::byte>> saved;
    };

    ReadDisk read_disk_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Shadow> shadows_;
    std::uint32_t last_number_ = 0;
};

}  // namespace kd::emulated
