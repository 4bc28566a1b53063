// What the writers of compressed images share: the copy's writes are gathered into whole units
// (clusters, grains), each unit is compressed on the pool once the copy has moved past it, and
// the results are stored in order by the format. A write to a unit already stored (a later
// pass of the copy) reads it back, changes it and stores it again; reads see every write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_set>

#include "core/image/compression_pool.h"
#include "core/image/gathered_writes.h"
#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/image/image_sink.h"

namespace kd {

class CompressedImageWriter : public ImageWriter {
  public:
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes) final;
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) final;
    std::uint64_t size() const final { return size_; }
    std::uint32_t sector_size() const final { return sector_size_; }
    std::uint32_t reconnects() const final { return file_.reconnects(); }
    // Stores the units still pending, writes the format's index, then flushes the file.
    Result<void> finish() final;
    // Stores the units still pending and flushes the file; the state is the format's index.
    Result<WriterState> checkpoint() final;
    // The file cut back to the checkpoint's length, the unit holding the frontier cleared.
    Result<void> forget_beyond(std::uint64_t frontier, std::uint64_t fence) final;
    // Continuing: the index as the checkpoint recorded it; a state that does not fit the image
    // is refused.
    std::optional<ImageCreateError> restore(const WriterState& state);

  protected:
    CompressedImageWriter(ImageFile file, std::uint64_t size, std::uint32_t sector_size,
                          std::size_t unit_bytes, DeflateFraming framing, bool keep_only_smaller);

    // Stores a finished unit: its stream, its bytes as they are, or (for a unit of zeros) no
    // data at all, which must undo an earlier store of the unit.
    virtual Result<void> store(const CompressionJob& job) = 0;
    // Whether a unit's data is stored (a unit of zeros, or one never written, is not).
    virtual bool holds(std::uint64_t unit) const = 0;
    // Reads the unit stored last into `out` (a whole unit); called only for units it holds,
    // once what was written is in the file.
    virtual Result<void> load(std::uint64_t unit, std::span<std::byte> out) = 0;
    // Writes the index, footer and whatever else completes the file, through `out_` or not.
    virtual Result<void> write_index() = 0;
    // The index as a checkpoint keeps it, and its taking up (false: it does not fit).
    virtual WriterState index_state() const = 0;
    virtual bool take_up_index(const WriterState& state) = 0;

    ImageFile file_;
    GatheredWrites out_{file_};

  private:
    Result<void> submit(std::unique_ptr<CompressionJob> job);
    Result<void> store_done(bool wait);
    Result<void> store_all();
    // A pending unit for `unit`: new, or holding what the unit holds now.
    Result<std::unique_ptr<CompressionJob>> open_unit(std::uint64_t unit);
    Result<void> read_unit(std::uint64_t unit, std::size_t within, std::span<std::byte> out);

    std::uint64_t size_;
    std::uint32_t sector_size_;
    std::size_t unit_bytes_;
    CompressionPool pool_;
    // Units being written to, by number: the copy moves on, so only a few at a time.
    std::map<std::uint64_t, std::unique_ptr<CompressionJob>> pending_;
    std::unordered_set<std::uint64_t> queued_;  // units in the pool
    std::vector<std::byte> loaded_;             // a stored unit read back
    std::uint64_t continued_length_ = 0;        // a continued file's length at its checkpoint
};

}  // namespace kd
