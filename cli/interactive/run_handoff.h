// Handing the wizard's choice over to the clone run: trace lines, the framed view's header.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/clone_request.h"

namespace kd {

// The framed run view's header lines for a console `width` columns wide: top edge, banner row,
// FROM and TO rows, separator; every line width-1 columns.
std::vector<std::string> run_view_header(std::string_view banner_text, std::string_view build_date,
                                         std::string_view source, std::string_view target,
                                         int width);

// Starts the debug trace when the wizard's Options asked for it, traces the choice, puts the
// framed view up and runs the clone through `run_clone`, whose status it returns. The header
// names source and target by `source_shown` and `target_shown` (the request's texts when
// empty).
int hand_over_to_run(const CloneRequest& request, bool start_trace_now,
                     const std::function<int(const CloneRequest&)>& run_clone,
                     std::string_view source_shown = {}, std::string_view target_shown = {});

}  // namespace kd
