// What a clone is asked to do, from the command line or the wizard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/startup/command_line.h"
#include "core/exclude/exclusion_set.h"
#include "core/resume/resume_ledger.h"
#include "platform/result.h"

namespace kd {

// An interrupted run being continued: its ledger and where it lies.
struct ResumeFrom {
    std::string ledger_path;
    ResumeLedger ledger;
};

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
    std::string exclude_text = "system,shadow";  // as given
    // --resume: the run this one continues.
    std::shared_ptr<const ResumeFrom> resume;
};

// The options of `request` as a resume ledger keeps them.
LedgerOptions ledger_options(const CloneRequest& request, std::uint64_t merge_gap);

// Builds the request from the parsed `clone` arguments. Fails with the message to print after
// "error: " when the exclusion text is rejected.
Result<CloneRequest> build_clone_request(const CloneCommand& c);

}  // namespace kd
