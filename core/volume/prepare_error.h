// Why a target disk could not be prepared. Every case is met before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/win/safety_rules.h"
#include "platform/result.h"

namespace kd {

struct PrepareError {
    enum class Kind {
        RefusedOnRecheck,
        DiskWillNotOpen,
        VolumeWillNotLock,
        VolumeWillNotDismount,
        WillNotGoOffline,
        WriteProtected,
        IdentityChanged,
    };
    Kind kind;
    std::string message;  // what the console prints, exactly
};

// "refused by a safety rule after re-checking:\n" and "  - {}\n" per objection, in order.
PrepareError refused_on_recheck(const std::vector<Objection>& objections);
PrepareError disk_will_not_open(std::uint32_t number, const Error& error);
PrepareError volume_will_not_lock(std::string_view label, const Error& error);
PrepareError volume_will_not_dismount(std::string_view label, const Error& error);
PrepareError will_not_go_offline(std::uint32_t number, const Error& error);
// With the advice on a write-protect switch and how to clear the attribute by hand.
PrepareError write_protected(std::uint32_t number, const Error& error);
// `what`: "the target's size", "the target's sector size" or "the target's serial".
PrepareError identity_changed(std::string_view what);

}  // namespace kd
