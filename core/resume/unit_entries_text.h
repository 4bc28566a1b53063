// A compressed writer's index entries as text: 16 bytes each (unit, value; little-endian) in
// base64, a few bytes of text per 64 KiB of data, so that a resume ledger can hold them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/writer_state.h"

namespace kd {

std::string entries_text(const std::vector<UnitEntry>& entries);

// Nothing when the text is not base64 of a whole number of entries.
std::optional<std::vector<UnitEntry>> entries_from_text(std::string_view text);

}  // namespace kd
