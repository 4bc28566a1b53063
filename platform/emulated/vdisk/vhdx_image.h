// A VHDX file as the virtual disk service keeps it: created dynamic (32 MiB blocks unless asked
// otherwise, an empty log), opened from any writer (dynamic or fixed; a differencing one for
// its facts only), its blocks read and written in place, new blocks appended at MiB
// boundaries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/emulated/vdisk/backing_file.h"
#include "platform/emulated/vdisk/vhdx_structures.h"
#include "platform/emulated/vdisk/virtual_image.h"

namespace kd::emulated::vdisk {

class VhdxImage final : public VirtualImage {
  public:
    struct Shape {
        std::uint64_t virtual_size = 0;
        std::uint32_t logical_sector = 512;
        std::uint32_t physical_sector = 512;
        std::uint32_t block_size = 32 * vhdx::MiB;
    };
    // A new dynamic VHDX at `path`, which must not exist.
    static Result<std::unique_ptr<VhdxImage>> create(const std::filesystem::path& path,
                                                     const Shape& shape);
    // An existing VHDX (the file begins with "vhdxfile").
    static Result<std::unique_ptr<VhdxImage>> open(BackingFile file);

    const VirtualImageFacts& facts() const override { return facts_; }
    Result<std::uint64_t> physical_size() const override;
    void watch_faults(FaultPlan& plan) override { file_.watch_faults(plan); }
    Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) override;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> flush() override;
    // A differencing VHDX opens for its facts, but this provider reads no VHDX parent.
    Result<void> attachable() const override;

  private:
    VhdxImage(BackingFile file, vhdx::Header header, vhdx::Metadata metadata,
              std::uint64_t bat_offset, std::vector<std::uint64_t> bat, std::uint64_t file_end);
    // Before the first write the headers get new write GUIDs, as the format asks.
    Result<void> begin_writing();
    Result<void> write_in_block(std::uint64_t block, std::uint32_t within,
                                std::span<const std::byte> data);

    std::mutex mutex_;
    BackingFile file_;
    vhdx::Header header_;
    vhdx::Metadata metadata_;
    std::uint64_t bat_offset_;
    std::vector<std::uint64_t> bat_;
    std::uint64_t file_end_;
    std::uint64_t chunk_ratio_;
    bool writing_ = false;
    VirtualImageFacts facts_;
};

}  // namespace kd::emulated::vdisk
