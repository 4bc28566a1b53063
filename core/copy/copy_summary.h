// The lines the clone run says after a successful copy and a successful verification.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/copy/copy_stats.h"
#include "core/copy/verify.h"
#include "core/image/image_sink.h"

namespace kd {

// `whole`: the stats are of a whole copy.
std::vector<std::string> copy_summary_lines(const CopyStats& stats, bool whole,
                                            const ImageSink& sink);

// `zeroed_bytes`: the zero ranges the plan copy wrote (0 for a whole copy).
std::vector<std::string> verify_success_lines(const VerifyResult& result,
                                              std::uint64_t zeroed_bytes);

// "Layout check passed: ..." and its second line.
std::vector<std::string> layout_passed_lines();
// "error: the copy finished, but {}" and "The target is not usable. Do not rely on it."
std::vector<std::string> layout_failed_lines(const std::string& failure);

}  // namespace kd
