// The selection prompt of `browse`: the operator picks one of the images found, by number.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/remote/image_scan.h"

namespace kd {

// Asks until a number from 1 to the count or q arrives, then says what was chosen and the
// command that inspects it. 0 after a choice or q, 1 when the answer cannot be read.
int choose_image(const std::vector<FoundImage>& images);

// An answer to the prompt: nothing for q or Q (white space around it ignored), else the number
// typed (0 when it is not a number).
std::optional<std::size_t> read_choice(std::string_view answer);

}  // namespace kd
