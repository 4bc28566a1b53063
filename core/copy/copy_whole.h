// The whole copy: an image source copied from byte 0 to its end, without a plan.
#pragma once

#include <expected>

#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_control.h"
#include "core/copy/copy_error.h"
#include "core/copy/copy_stats.h"
#include "core/image/image_sink.h"
#include "core/image/image_source.h"

namespace kd {

// To an image target, only the bytes the source allocated are read, and of those only the
// 4 KiB blocks holding a non-zero byte are written; a disk target receives every byte. Each
// chunk written is entered in `ledger`, and a chunk the ledger already holds with the same bytes
// is not written again. `written_below`: a resumed copy, whose target holds what an earlier run
// wrote below that offset (a chunk there that changed is written whole).
std::expected<CopyStats, CopyError> copy_whole(ImageSource& source, ImageSink& sink,
                                               ChunkLedger& ledger, std::uint64_t written_below,
                                               const CopyControl& control);

}  // namespace kd
