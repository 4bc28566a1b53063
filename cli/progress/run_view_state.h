// What the progress display and the end-of-run summary share for the whole process: the last
// endpoint pair shown and the run's start, each replaced and copied under its own lock.
#pragma once

#include <optional>
#include <string>

#include "core/record/audit_record.h"

namespace kd {

struct EndpointPair {
    std::string from;
    std::string to;
};

void set_shown_endpoints(const std::string& from, const std::string& to);
// Nothing until a stage was shown.
std::optional<EndpointPair> shown_endpoints();

// Recorded by the clone review before it resolves anything; nothing before that.
void set_run_start(std::optional<RunStart> start);
std::optional<RunStart> run_start();

}  // namespace kd
