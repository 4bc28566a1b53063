// What the writers share when they continue a file an interrupted run left: the file opened as
// the checkpoint left it, the refusal of a state that does not fit, and the clearing of what was
// written after the checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image/image_creation.h"
#include "core/image/writer_state.h"

namespace kd {

// The data file opened for writing; one shorter than the checkpoint's length is refused (its
// data is not all there). Nothing is changed.
CreateResult<ImageFile> open_continued_file(const std::string& path, const WriterState& state);

// The refusal of a writer's state that does not fit the image.
ImageCreateError placement_mismatch();

// After the file is cut back to the checkpoint's length: the unit that holds the frontier was
// placed before the checkpoint but may have been written beyond the frontier after it, so its
// blocks from the frontier to the unit's end (no unit is larger than 2 MiB) that are not zeros
// are written as zeros. A unit never placed reads as zeros and is left alone.
Result<void> clear_beyond_frontier(ImageSink& sink, std::uint64_t frontier);

// Writes zeros over the 4 KiB blocks of [from, to) that are not zeros (read 1 MiB at a time):
// what an interrupted run may have written there is gone, and what was never written is left
// alone (a sparse image does not grow).
Result<void> clear_written_blocks(ImageSink& sink, std::uint64_t from, std::uint64_t to);

}  // namespace kd
