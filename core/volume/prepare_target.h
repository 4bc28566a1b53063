// Taking a target disk out of Windows' hands before the first byte is written: the safety rules
// again with fresh data, every volume on it locked and dismounted, the read-only attribute
// cleared, the disk offline, the rules and its identity checked once more with the locks held,
// and the disk opened for unbuffered writing. And, at the end of a run, its final state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/volume/prepare_error.h"
#include "core/volume/target_lease.h"
#include "core/win/disk_identity.h"
#include "core/win/safety_rules.h"

namespace kd {

// Prints one line (the console's say).
using SayLine = std::function<void(std::string_view line)>;
// Tells the progress display the current step and the next one.
using ShowStep = std::function<void(std::string_view step, std::string_view next)>;

struct PrepareRequest {
    std::uint32_t target = 0;
    CloneSource source;
    std::vector<std::string> override_flags;
    // The target's card as it was judged at review time; the card after locking must match it.
    DiskIdentity reviewed;
    // Whether the disk comes back online when the lease goes (--online-after).
    bool online_after = false;
};

// What preparation is about to do, after an empty line: "Locking and dismounting the volumes on
// disk:{}..." or, for a disk already offline, that there is nothing to lock; and the notice
// for a disk Windows marked read-only.
void announce_target(std::uint32_t target, const SayLine& say);

// Every step writes "prepare: {step}" to the debug trace and is shown with "then copy" as the
// next step. A failure has put back every attribute it changed and released every lock.
std::expected<TargetLease, PrepareError> prepare_target(const PrepareRequest& request,
                                                        const SayLine& say, const ShowStep& step);

struct TargetFinish {
    bool left_offline = false;  // for the run record's "left_offline"
};

// The end of a run that wrote the target: the read-only attribute is set again, the disk is
// brought online when asked (if this run took it offline) or is left offline, taken offline
// again if it came back online meanwhile, each with its notice, and the volume locks are
// released.
TargetFinish finish_target(TargetLease lease, bool online_after, const SayLine& say);

}  // namespace kd
