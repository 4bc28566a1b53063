// A VHD file as the virtual disk service keeps it: fixed (data, then the footer), dynamic
// (footer copy, dynamic header, block allocation table, blocks of a sector bitmap and data,
// footer) and differencing (a dynamic layout whose unset bitmap bits read through the parent).
// New blocks go where the footer was, and the footer moves behind them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/emulated/vdisk/backing_file.h"
#include "platform/emulated/vdisk/vhd_structures.h"
#include "platform/emulated/vdisk/virtual_image.h"

namespace kd::emulated::vdisk {

class VhdImage final : public VirtualImage {
  public:
    // Opens a differencing image's parent by the path its locator names (read-only).
    using ParentOpener =
        std::function<Result<std::shared_ptr<VirtualImage>>(const std::filesystem::path& path)>;

    static constexpr std::uint32_t block_size = 2u << 20;

    // A new dynamic VHD of `virtual_size` bytes (a multiple of 512) at `path`.
    static Result<std::unique_ptr<VhdImage>> create_dynamic(const std::filesystem::path& path,
                                                            std::uint64_t virtual_size);
    // A new differencing VHD over `parent`, which lies at `parent_path`.
    static Result<std::unique_ptr<VhdImage>> create_differencing(
        const std::filesystem::path& path, std::shared_ptr<VhdImage> parent,
        const std::filesystem::path& parent_path);
    // An existing VHD (its footer is the file's last 512 bytes). A differencing image whose
    // parent cannot be found still opens; it reports the parent unresolved and reads nothing.
    static Result<std::unique_ptr<VhdImage>> open(BackingFile file, const ParentOpener& parent);

    const VirtualImageFacts& facts() const override { return facts_; }
    Result<std::uint64_t> physical_size() const override;
    void watch_faults(FaultPlan& plan) override { file_.watch_faults(plan); }
    Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) override;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> flush() override;

    Result<void> attachable() const override;

    const vhd::Footer& footer() const { return footer_; }

  private:
    VhdImage(BackingFile file, vhd::Footer footer, std::optional<vhd::DynamicHeader> header,
             std::vector<std::uint32_t> bat, std::uint64_t footer_offset);
    void set_facts();
    Result<std::vector<std::byte>*> bitmap(std::uint32_t block);
    // Reads sectors the image does not hold: zeros, or the parent's.
    Result<void> read_absent(std::uint64_t offset, std::span<std::byte> buffer);
    Result<void> read_in_block(std::uint32_t block, std::uint32_t within,
                               std::span<std::byte> buffer);
    Result<void> write_in_block(std::uint32_t block, std::uint32_t within,
                                std::span<const std::byte> data);
    Result<std::uint64_t> allocate(std::uint32_t block);
    std::uint64_t block_data_offset(std::uint32_t block) const;

    std::mutex mutex_;
    BackingFile file_;
    vhd::Footer footer_;
    std::optional<vhd::DynamicHeader> header_;  // dynamic and differencing images
    std::vector<std::uint32_t> bat_;            // sector offsets of the blocks
    std::uint64_t footer_offset_;               // where the trailing footer lies
    std::uint32_t bitmap_bytes_ = 0;            // sector bitmap of a block, padded to sectors
    std::map<std::uint32_t, std::vector<std::byte>> bitmaps_;
    std::shared_ptr<VirtualImage> parent_;
    std::optional<Error> parent_error_;
    VirtualImageFacts facts_;
};

}  // namespace kd::emulated::vdisk
