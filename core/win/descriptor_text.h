// The strings of a storage device descriptor (vendor, product, serial): zero-terminated bytes
// at an offset from the start of the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kd {

// The text at `offset`: absent when the offset is 0 or outside the answer; otherwise up to the
// first zero byte or the end of the answer, decoded as UTF-8 (invalid sequences become U+FFFD),
// trimmed of Unicode white space at both ends, and absent when nothing remains.
std::optional<std::string> descriptor_text(std::span<const std::byte> answer, std::uint32_t offset);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::span<const std::byte> bytes);

}  // namespace kd
