// The end of every clone run: the outcome and end times go into the run record, the record into
// the clone log, and a short result onto the console.
#pragma once

#include <optional>
#include <string_view>

#include "core/record/audit_record.h"

namespace kd {

// Records the outcome (and detail, when there is one) and the end times, writes the clone log,
// shows the result, waits for Enter in a console window, and returns `status` unchanged. Called
// exactly once per clone run, as its last step.
int finish_run(AuditRecord& record, std::string_view outcome, std::optional<AuditValue> detail,
               int status);

}  // namespace kd
