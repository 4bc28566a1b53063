// The name of a GPT partition: UTF-16LE, at most 36 code units, ending at the first zero unit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace kd {

// The name as UTF-8, unpaired surrogates replaced by U+FFFD; absent when it is empty. Reads at
// most 36 code units of `field` (fewer when the field is shorter).
std::optional<std::string> gpt_partition_name(std::span<const std::byte> field);

}  // namespace kd
