/*
 * Links the wizard's chosen source to the ledgers of unfinished runs. A match travels as an index
 * into facts.unfinished: unfinished_run_of finds it, take_up_run expects it and stores it in the
 * state, so both calls need the same facts. The wizard holds disks as positions in facts.disks
 * while a ledger holds endpoint text, so parse_endpoint and disk_index translate between the two.
 */
#include "cli/interactive/wizard_resume.h"

#include <fmt/format.h>

#include "cli/commands/endpoint.h"
#include "cli/interactive/wizard_screens.h"
#include "core/image/image_format.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Maps a disk's number to its position in facts.disks; the two differ as soon as a number is
// skipped.
std::optional<std::size_t> disk_index(const WizardFacts& facts, std::uint32_t number) {
    for (std::size_t i = 0; i < facts.disks.size(); ++i)
        if (facts.disks[i].number == number) return i;
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> unfinished_run_of(const WizardEndpoint& source,
                                             const WizardFacts& facts) {
    // File sources are compared by full path, with the typed path as the fallback when it cannot
    // be resolved.
    const std::string full =
        source.is_disk() ? std::string()
                         : sys::host().full_path_name(source.path).value_or(source.path);
    for (std::size_t i = 0; i < facts.unfinished.size(); ++i) {
        const ResumeLedger& l = facts.unfinished[i]->ledger;
        if (source.is_disk()) {
            // A ledger disk that is not listed gives nullopt, which cannot equal a chosen disk's
            // index.
            const auto from = parse_endpoint(l.options.from).disk;
            if (l.source.disk && from && disk_index(facts, *from) == source.disk) return i;
        } else if (l.source.file && l.source.file->path == full) {
            return i;
        }
    }
    return std::nullopt;
}

unsigned done_percent(const ResumeLedger& l) {
    // Avoids dividing by zero when the total is 0.
    if (l.total_bytes == 0) return 0;
    // Rounds down, so 199 of 200 bytes shows 99 and 100 appears once all is done.
    return static_cast<unsigned>(l.done_bytes * 100 / l.total_bytes);
}

std::string resume_row_text(const ResumeLedger& l) {
    return fmt::format("Resume the interrupted copy ({} % done)", done_percent(l));
}

void take_up_run(WizardState& state, const WizardFacts& facts, std::size_t run) {
    const LedgerOptions& o = facts.unfinished[run]->ledger.options;
    state.unfinished = run;
    state.resume = true;
    const Endpoint to = parse_endpoint(o.to);
    if (to.disk) {
        // An unlisted disk becomes index disks.size(), one past the last entry.
        state.target = WizardEndpoint::of_disk(disk_index(facts, *to.disk).value_or(facts.disks.size()));
    } else {
        // The ledger keeps the --format value as typed.
        std::optional<std::string_view> option;
        if (o.format) option = *o.format;
        state.format = target_image_format(to.path, option);
        state.compressed = o.compress;
        state.target = {std::nullopt, to.path,
                        fmt::format("{} - the file the interrupted run was writing",
                                    choice_name({state.format, state.compressed}))};
    }
    // Text that does not parse leaves the state's exclusions as they were.
    if (auto exclusions = parse_exclusions(o.exclude)) state.exclusions = *exclusions;
    state.verify = o.verify;
    state.read_back = o.read_back;
    // The state keeps on or off, not the number of passes: 5 becomes true.
    state.delta = o.delta > 0;
    state.hold = o.delta_hold;
    state.online_after = o.online_after;
}

}  // namespace kd
