// A light check, for choosing a target interactively, that a disk can be written: it opens the
// disk and each of its mounted volumes for writing and tries each lock, changing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/volume/volume_info.h"

namespace kd {

struct WritabilityFailure {
    std::string line;  // what is wrong
    std::string hint;  // what the operator can do about it
    friend bool operator==(const WritabilityFailure&, const WritabilityFailure&) = default;
};

// Nothing when disk `number` can be written. An offline disk has no volumes to lock; on an
// online one each volume with an extent on the disk is opened and locked, and the lock
// released at once; nothing is dismounted.
std::optional<WritabilityFailure> probe_target_writable(std::uint32_t number,
                                                        const std::vector<VolumeInfo>& volumes);

}  // namespace kd
