/*
 * Collects the disks, volumes, hosts and unfinished runs once, then repeats one cycle: measure the
 * console, paint the state, wait for a key and hand it to handle_wizard_key. The facts do not
 * change during the cycle, so the disk indexes held in the state keep naming the same entries. The
 * last painted size is shared by the loop, the key reader's resize check and the probe listener.
 * Only a Start step turns the state into a WizardChoice.
 */
#include "cli/interactive/wizard.h"
#include "cli/clone/resume_load.h"

#include <fmt/format.h>

#include "cli/browser/host_questions.h"
#include "cli/browser/probe_wait.h"
#include "cli/console/key.h"
#include "cli/console/wizard_screen.h"
#include "cli/interactive/wizard_choice.h"
#include "cli/interactive/wizard_screens.h"
#include "core/diag/exe_info.h"
#include "core/diag/trace.h"
#include "core/diag/version.h"
#include "core/text/shown_text.h"

namespace kd {

std::optional<WizardChoice> run_wizard(InteractiveConsole& console) {
    WizardFacts facts;
    facts.disks = list_disks();
    if (facts.disks.empty()) return std::nullopt;
    facts.volumes = list_volumes();
    facts.hosts = host_disks(facts.volumes);
    facts.banner = banner();
    facts.build_date = build_date();
    facts.unfinished = unfinished_runs();

    HostQuestions questions;
    WizardServices services;
    services.questions = &questions;
    services.judge_target = [&facts](const WizardEndpoint& source, std::size_t target) {
        return judge_target_disk(source, target, facts);
    };

    WizardState state = initial_state(facts);
    ConsoleSize painted{};
    // A question to a slow server says what it waits for in the hint row until the answer
    // comes and the screen is painted again.
    set_probe_wait_listener([&painted](const std::string& place) {
        // Before the first paint the height is 0 and there is no hint row to write on. Rows count
        // from 1 and the last is the bottom border, so at height 25 the hint is row 24.
        if (painted.height < 2) return;
        write_console(fmt::format("\x1b[{};1H{}\x1b[K", painted.height - 1,
                                  wizard_notice_row(probe_wait_text(shown_text(place)),
                                                    painted.width)));
    });
    // The listener refers to the local painted. This guard is declared after it and so is
    // destroyed first, which unhooks the listener on every return path while painted still exists.
    struct ListenerRemoved {
        ~ListenerRemoved() { set_probe_wait_listener({}); }
    } listener_removed;
    KeyReader keys(console.input(), [&] {
        const ConsoleSize now = measure_console(console.output());
        return now.width != painted.width || now.height != painted.height;
    });
    for (;;) {
        const ConsoleSize size = measure_console(console.output());
        state.width = size.width;
        state.height = size.height;
        paint_wizard_screen(render_wizard(state, facts, size.width, size.height), size);
        painted = size;
        auto key = keys.next();
        if (!key) {
            trace(fmt::format("wizard: the console input could not be read: {}",
                              key.error().message()));
            return std::nullopt;
        }
        trace(fmt::format("key {} on {}", key_text(*key), screen_name(state.screen)));
        switch (handle_wizard_key(state, *key, facts, services)) {
            case WizardStep::Continue:
                break;
            case WizardStep::Quit:
                return std::nullopt;
            case WizardStep::Start:
                return wizard_choice(state, facts);
        }
    }
}

}  // namespace kd
