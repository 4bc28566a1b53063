// The re-reads and the rewrite behind a mismatch report, shared by both verification modes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/copy/verify.h"

namespace kd {

// Fills the report's offset, dumps and stability, rewrite and target fields for the range at
// `target_offset` whose first reads were `source` and `target`. `reread_source` reads the range
// from the source again.
std::expected<void, CopyError> probe_mismatch(
    ImageSink& sink, std::uint64_t target_offset, std::span<const std::byte> source,
    std::span<const std::byte> target,
    const std::function<std::optional<CopyError>(std::span<std::byte>)>& reread_source,
    MismatchReport& report);

}  // namespace kd
