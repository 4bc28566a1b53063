// One write of a copy: handed to the target, its time and bytes counted, a failure worded; and
// the offline check after a chunk, its time counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/copy/copy_error.h"
#include "core/copy/copy_stats.h"
#include "core/image/image_sink.h"

namespace kd {

inline std::optional<CopyError> timed_write(ImageSink& sink, CopyStats& stats, std::uint64_t t,
                                            std::span<const std::byte> bytes) {
    const auto start = std::chrono::steady_clock::now();
    auto r = sink.write_at(t, bytes);
    stats.write_time += std::chrono::steady_clock::now() - start;
    if (!r) return write_error(t, r.error());
    stats.written_bytes += bytes.size();
    return std::nullopt;
}

// A check that fails tells nothing and is not an error.
inline void timed_offline_check(ImageSink& sink, CopyStats& stats, std::uint64_t position) {
    const auto start = std::chrono::steady_clock::now();
    (void)sink.check_offline(position);
    stats.offline_check_time += std::chrono::steady_clock::now() - start;
}

}  // namespace kd
