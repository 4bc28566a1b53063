// What a clone is asked to do, from the command line or the wizard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/startup/command_line.h"
#include "core/exclude/exclusion_set.h"
#include "platform/result.h"

namespace kd {

struct CloneRequest {
    std::string source;
    std::string target;
    std::optional<FormatOverride> format;
    bool compress = false;  // --compress, or --format vmdk-stream
    bool dry_run = false;
    bool yes = false;
    std::optional<std::string> target_serial;
    std::vector<std::string> override_flags;  // "--allow-..." names, in a fixed order
    std::uint32_t delta_passes = 0;
    bool hold = false;
    bool verify = true;
    bool read_back = false;
    bool online_after = false;
    ExclusionSet exclusions = default_exclusions();
};

// Builds the request from the parsed `clone` arguments. Fails with the message to print after
// "error: " when the exclusion text is rejected.
Result<CloneRequest> build_clone_request(const CloneCommand& c);

}  // namespace kd
