// The clone log: the run record written as JSON to "clone.{stamp}-{pid}.log" beside the
// executable, once per run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/record/audit_record.h"
#include "platform/result.h"

namespace kd {

// "clone.{stamp}-{pid}.log", the stamp being the UTC timestamp text without colons, hyphens and
// full stops, its T made a hyphen.
std::string clone_log_name(std::string_view timestamp_utc, std::uint32_t process_id);

// Creates the folder and any missing parents.
Result<void> create_folders(const std::string& folder);

// Writes the record to its log file in the executable's folder, replacing a file of that name.
// Returns the file's path.
Result<std::string> write_clone_log(const AuditRecord& record);

}  // namespace kd
