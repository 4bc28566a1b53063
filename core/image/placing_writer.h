// What the writers that place each unit (cluster, grain, block) at the end of their file on its
// first write share: the file and its length as written so far, and, so that a later run can
// continue the file, the units in the order they were placed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/image/image_sink.h"

namespace kd {

class PlacingWriter : public ImageWriter {
  public:
    std::uint32_t reconnects() const final { return file_.reconnects(); }
    // The file flushed; its length and the units placed are what continuing it needs.
    Result<WriterState> checkpoint() final;
    // The file cut back to the checkpoint's length, the unit holding the frontier cleared.
    Result<void> forget_beyond(std::uint64_t frontier, std::uint64_t fence) final;
    // Continuing: the units of `state` placed again in their order. A unit at or beyond `units`,
    // or one that cannot be placed (placed twice, no room), is refused.
    std::optional<ImageCreateError> replay(const WriterState& state, std::uint64_t units);

  protected:
    PlacingWriter(ImageFile file, std::uint64_t file_length)
        : file_(std::move(file)), file_length_(file_length) {}

    // Places a new unit at the end of the file and returns its file offset; calls `noted`.
    virtual std::uint64_t place_new(std::uint64_t unit) = 0;
    // Whether `unit` is placed already, or no room is left to place it.
    virtual bool cannot_place(std::uint64_t unit) const = 0;
    void noted(std::uint64_t unit) { note_placed(placed_, unit); }

    ImageFile file_;
    std::uint64_t file_length_;  // the file's length as written so far

  private:
    std::vector<UnitRun> placed_;
};

}  // namespace kd
