// The file shares another machine offers, as its server lists them.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace kd {

struct ShareInfo {
    std::string name;
    std::string remark;   // empty when the server gives none
    bool administrative = false;  // a special share (C$, ADMIN$, ...)
};

// The host's disk shares, sorted by name without regard to letter case; print queues, devices,
// IPC and entries without a name are left out. May wait as long as the host takes to answer.
// A refusal is the error "could not list shares on {host}: Windows error {status}" (its code the
// status as an HRESULT).
Result<std::vector<ShareInfo>> list_shares(const std::string& host);

}  // namespace kd
