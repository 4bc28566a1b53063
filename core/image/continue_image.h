// Continuing an image that an interrupted run left under its partial name.
#pragma once

#include <cstdint>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_format.h"
#include "core/image/writer_state.h"

namespace kd {

// Opens the partial image of `final_path` to write it further: the writer takes up `state` (what
// the interrupted run's last checkpoint said of it) and reads what the checkpoint recorded;
// nothing is changed until the sink's `forget_beyond` drops what the run wrote after it. A file
// that does not fit the state is refused.
CreateResult<CreatedImage> continue_image(ImageFormat format, const std::string& final_path,
                                          std::uint64_t size, std::uint32_t sector_size,
                                          const WriterState& state, bool compressed);

}  // namespace kd
