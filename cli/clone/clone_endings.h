// How a clone run ends after its review: one "FAILED" (or "cancelled") line in the debug trace,
// then the run record's outcome and the summary of finish_run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/audit_record.h"

namespace kd {

class RunEnding {
  public:
    explicit RunEnding(AuditRecord& record) : record_(record) {}

    // An empty line and "error: {text}", then the ending with the text as detail.
    int error(std::string_view code, const std::string& text);
    // Traces "FAILED {code}", with ": {trace_text}" when there is one.
    int ended(std::string_view code, std::optional<AuditValue> detail,
              std::optional<std::string> trace_text);
    // The operator stopped the run; `trace_line` is the trace's own wording.
    int cancelled(const std::string& trace_line, std::string_view code = "cancelled");
    // A successful ending (status 0), traced by the caller where the run says so.
    int finished(std::string_view code);

    // Said before the record of every ending but a successful one (what the run leaves
    // behind), in the order given.
    void before_failure(std::function<void()> say_what_is_left) {
        before_failure_.push_back(std::move(say_what_is_left));
    }

  private:
    void left_behind();

    AuditRecord& record_;
    std::vector<std::function<void()>> before_failure_;
};

// Says each line of a text that holds line breaks (a trailing break adds no empty line).
void say_text(std::string_view text);

}  // namespace kd
