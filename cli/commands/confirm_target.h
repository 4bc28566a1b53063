// The typed confirmation that a disk may be overwritten: its size in one of the usual forms, or
// its serial number; from a script, --yes with the matching --target-serial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/win/disk_identity.h"

namespace kd {

// Trimmed, lower case, commas as full stops, no white space, one unit ("bytes", "gib", "gb",
// "b") and trailing full stops removed, and a fraction of zeros (or trailing zeros of a fraction)
// dropped: "931,5 GiB", "931.50" and "931.5gib" all read "931.5".
std::string normalise_answer(std::string_view text);

// The normalised answers that identify a disk of `size` bytes: GiB and GB with one decimal, both
// to the nearest whole number, and the byte count.
std::vector<std::string> accepted_answers(std::uint64_t size);

// Equal after trimming, ASCII letters compared without regard to case.
bool serial_matches(std::string_view given, std::string_view serial);

// Whether the operator (or --yes with --target-serial) confirmed that `target` may be
// overwritten; says why not when it was not.
bool confirm_target(const DiskIdentity& target, bool yes,
                    const std::optional<std::string>& target_serial);

}  // namespace kd
