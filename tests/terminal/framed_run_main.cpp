// The interactive hand-off without the wizard's screens: starts up as the program does, then
// hands the clone given on its command line (`clone --from X --to Y ...`) over to the framed
// run, as the wizard hands over the operator's choice.
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/clone/clone_run.h"
#include "cli/commands/clone_request.h"
#include "cli/console/screen.h"
#include "cli/interactive/run_handoff.h"
#include "cli/program.h"
#include "cli/startup/exit_status.h"

int main(int argc, char** argv) {
    return kd::run_started(std::vector<std::string>(argv, argv + argc), [](const kd::Cli& cli) {
        const auto* clone = cli.command ? std::get_if<kd::CloneCommand>(&*cli.command) : nullptr;
        if (!clone) {
            kd::say("error: give the clone to hand over: clone --from SOURCE --to TARGET");
            return kd::exit_status::failed;
        }
        auto request = kd::build_clone_request(*clone);
        if (!request) {
            kd::say(fmt::format("error: {}", request.error().message()));
            return kd::exit_status::failed;
        }
        return kd::hand_over_to_run(*request, /*start_trace_now=*/false, kd::run_clone);
    });
}
