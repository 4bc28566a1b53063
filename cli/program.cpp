#include "cli/program.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/clone/clone_run.h"
#include "cli/clone/resume_load.h"
#include "cli/commands/browse_command.h"
#include "cli/commands/clone_request.h"
#include "cli/commands/describe_image.h"
#include "cli/commands/list_command.h"
#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/interactive/handoff.h"
#include "cli/startup/command_line.h"
#include "cli/startup/crash_report.h"
#include "cli/startup/exit_status.h"
#include "cli/startup/output_console.h"
#include "cli/startup/pause.h"
#include "cli/startup/start_trace_notice.h"
#include "cli/startup/std_streams.h"
#include "core/diag/exe_info.h"
#include "core/diag/version.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Returns a status when the process may not go on.
std::optional<int> check_elevation() {
    auto elevated = sys::host().token_elevated();
    if (!elevated) {
        say("");
        say(fmt::format("error: could not determine whether this process is elevated: {}",
                        elevated.error().message()));
        say("Refusing to continue: an unknown privilege level is not treated as elevated.");
        return exit_status::not_elevated;
    }
    if (!*elevated) {
        say("");
        say(fmt::format("error: {} must be run as Administrator.", product_name));
        say("Right-click the exe and choose 'Run as administrator', or start it");
        say("from an elevated prompt.");
        return exit_status::not_elevated;
    }
    return std::nullopt;
}

int dispatch(const Cli& cli) {
    if (!cli.command) return run_interactive();
    return std::visit(
        [](const auto& cmd) -> int {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, ListCommand>) {
                return list_command();
            } else if constexpr (std::is_same_v<T, InspectCommand>) {
                return inspect_command(cmd);
            } else if constexpr (std::is_same_v<T, BrowseCommand>) {
                return browse_command(cmd);
            } else {
                if (cmd.resume) return run_resumed_clone(cmd);
                auto request = build_clone_request(cmd);
                if (!request) {
                    say(fmt::format("error: {}", request.error().message()));
                    return exit_status::failed;
                }
                return run_clone(*request);
            }
        },
        *cli.command);
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    return run_started(args, dispatch);
}

int run_started(const std::vector<std::string>& args, const std::function<int(const Cli&)>& body) {
    install_crash_report();

    auto platform = sys::make_platform_host();
    if (!platform) {
        // No host means no console writer yet: the C runtime's standard error carries this one.
        std::fputs(fmt::format("error: {}\n", platform.error().message()).c_str(), stderr);
        std::fflush(stderr);
        return exit_status::failed;
    }
    sys::install_host(std::move(*platform));
    hook_platform_faults();

    ParseOutcome parsed = parse_command_line(args, sys::host().environment("DEBUG_LOG"));
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        write_raw(sys::StdHandle::Output, exit->out);
        write_raw(sys::StdHandle::Error, exit->err);
        return exit->status;
    }
    const Cli& cli = std::get<Cli>(parsed);

    if (cli.debug_log) start_trace_with_notice();

    OutputConsole console;
    set_vt_available(console.prepare());

    const std::string date = build_date();
    say(date.empty() ? banner() : fmt::format("{}   build {}", banner(), date));
    say("BETA - writes to disks. Use only on disks whose contents are expendable.");

    int status = 0;
    if (auto refused = check_elevation()) {
        status = *refused;
    } else {
        if (auto fault = sys::host().injected_fault()) raise_injected_fault(*fault);
        status = body(cli);
    }

    console.restore();
    set_may_exit();
    pause_before_exit();
    return status;
}

}  // namespace kd
