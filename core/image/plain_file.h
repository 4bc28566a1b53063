// The writer and reader of the formats whose data file holds the disk one to one (raw, fixed
// VHD, flat VMDK): byte n of the disk is byte n of the file.
#pragma once

#include <cstdint>
#include <string>

#include "core/image/image_file.h"
#include "core/image/image_sink.h"
#include "core/image/image_source.h"

namespace kd {

// Positioned writes and reads of the data file within the virtual size. `finish` writes
// nothing but flushes the file; formats with an index beside the data write it first.
class PlainFileWriter : public ImageWriter {
  public:
    PlainFileWriter(std::string path, ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                    bool sparse);

    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override;
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }
    std::uint32_t reconnects() const override { return file_.reconnects(); }
    // Makes the data durable; formats with an index beside the data write it first.
    Result<void> finish() override { return file_.flush(); }
    // The file system's allocated ranges of the data file.
    AllocatedRanges allocated_ranges() override;
    // The data file flushed; its length is all a later run needs.
    Result<WriterState> checkpoint() override;
    // The data file cut back to the frontier and extended again: its tail reads as zeros (a
    // hole on a sparse file).
    Result<void> forget_beyond(std::uint64_t frontier, std::uint64_t fence) override;

    const std::string& path() const { return path_; }
    bool sparse() const { return sparse_; }

  protected:
    ImageFile& file() { return file_; }

  private:
    std::string path_;
    ImageFile file_;
    std::uint64_t size_;
    std::uint32_t sector_size_;
    bool sparse_;
};

// Reads the data file at the same offsets; the allocated ranges are the file system's.
class PlainFileSource : public ImageSource {
  public:
    PlainFileSource(ImageFile file, std::uint64_t file_length, std::uint64_t size);

    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return 512; }
    Result<AllocatedRanges> allocated_ranges() override;
    std::uint32_t short_reads() const override { return file_.short_reads(); }

  private:
    ImageFile file_;
    std::uint64_t file_length_;
    std::uint64_t size_;
};

}  // namespace kd
