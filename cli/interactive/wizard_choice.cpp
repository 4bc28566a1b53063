/*
 * Turns the wizard's state into a clone command and judges a target disk. wizard_command writes
 * the chosen endpoints and options as command values; wizard_choice passes them to
 * build_clone_request and adds the unfinished run and the names to show. judge_target_disk is
 * called earlier, when a target is picked or a run is taken up, and stops at the first reason it
 * finds. A disk endpoint holds an index into facts.disks, which has to be translated to a disk
 * number on the way out.
 */
#include "cli/interactive/wizard_choice.h"

#include <fmt/format.h>

#include "cli/clone/resume_load.h"
#include "cli/interactive/wizard_options.h"
#include "cli/interactive/wizard_screens.h"
#include "core/image/clipped_source.h"
#include "core/image/image_detection.h"
#include "core/image/image_sector_size.h"
#include "core/volume/probe_target.h"
#include "core/win/safety_rules.h"

namespace kd {
namespace {

std::string endpoint_text(const WizardEndpoint& endpoint, const WizardFacts& facts) {
    if (!endpoint.is_disk()) return endpoint.path;
    if (*endpoint.disk >= facts.disks.size()) return "disk:0";
    // The list position and the disk number can differ: if the second entry is disk 3, index 1
    // becomes "disk:3".
    return fmt::format("disk:{}", facts.disks[*endpoint.disk].number);
}

// The source as the safety rules see it, when its size can be read here.
std::optional<CloneSource> rules_source(const WizardEndpoint& source, const WizardFacts& facts) {
    if (source.is_disk()) {
        if (*source.disk >= facts.disks.size()) return std::nullopt;
        const DiskIdentity& d = facts.disks[*source.disk];
        return DiskSource{
            d.number, d.size_bytes, {d.logical_sector_bytes, d.physical_sector_bytes}};
    }
    // VHD and VHDX are read through the virtual disk service once the run attaches them; the
    // run's own review judges those.
    auto image = open_image(source.path);
    if (!image) return std::nullopt;
    // An image has one sector size, which stands for both the logical and the physical one. Ranges
    // that cannot be read only leave the data end unknown; the source is still judged.
    const std::uint32_t sector = image_sector_size(**image);
    auto ranges = (*image)->allocated_ranges();
    return ImageFileSource{source.path, (*image)->size(), {sector, sector}, std::nullopt,
                           ranges ? data_end(*ranges) : std::nullopt};
}

}  // namespace

CloneCommand wizard_command(const WizardState& state, const WizardFacts& facts) {
    // A resumed run takes the interrupted run's source, target and options as they were.
    if (state.resume && state.unfinished)
        return resumed_command(facts.unfinished[*state.unfinished]->ledger.options, CloneCommand{});
    CloneCommand c;
    c.from = endpoint_text(state.source, facts);
    c.to = endpoint_text(state.target, facts);
    if (!state.target.is_disk()) {
        // Fixed and dynamic VHD share the extension .vhd, and the VMDK kinds share .vmdk, so the
        // path alone cannot tell them apart and the override has to.
        if (state.format == ImageFormat::VhdFixed) c.format = FormatOverride::VhdFixed;
        if (state.format == ImageFormat::VmdkFlat) c.format = FormatOverride::VmdkFlat;
        if (state.compressed && state.format == ImageFormat::Vmdk)
            c.format = FormatOverride::VmdkStream;
        // The typed name's extension chooses the writer: only a .qcow2 is compressed by it.
        if (state.compressed && state.format == ImageFormat::Qcow2 &&
            choose_own_image_format(c.to, std::nullopt) == ImageFormat::Qcow2)
            c.compress = true;
    }
    c.no_verify = !state.verify;
    c.read_back = state.read_back;
    c.delta = state.delta ? 5 : 0;
    c.delta_hold = state.hold;
    c.online_after = state.online_after;
    c.exclude = exclusion_option_text(state.exclusions);
    return c;
}

WizardChoice wizard_choice(const WizardState& state, const WizardFacts& facts) {
    WizardChoice choice;
    // The exclusion text comes from the wizard's own tiers, so it is never refused.
    choice.request = build_clone_request(wizard_command(state, facts)).value_or(CloneRequest{});
    // The command carries the options only. The request also needs the ledger entry itself to be
    // treated as a continuation.
    if (state.resume && state.unfinished) choice.request.resume = facts.unfinished[*state.unfinished];
    choice.start_trace = state.debug_trace;
    choice.source_shown = endpoint_description(state.source, facts);
    choice.target_shown = endpoint_description(state.target, facts);
    return choice;
}

std::optional<TargetObjection> judge_target_disk(const WizardEndpoint& source, std::size_t target,
                                                 const WizardFacts& facts) {
    if (target >= facts.disks.size()) return std::nullopt;
    const DiskIdentity& disk = facts.disks[target];
    // The probe needs nothing from the source, so it can still object when the source's size is
    // unknown and the rules below are skipped.
    if (auto failure = probe_target_writable(disk.number, facts.volumes))
        return TargetObjection{failure->line, failure->hint};
    const auto from = rules_source(source, facts);
    if (!from) return std::nullopt;
    const SafetyVerdict verdict =
        judge_target(*from, disk, facts.volumes, facts.hosts, facts.disks);
    // Objections that nothing can clear come first, so the operator is not pointed to a flag while
    // another reason would still stand.
    if (!verdict.unclearable.empty())
        return TargetObjection{verdict.unclearable.front().text,
                               "No option can override this: choose another target."};
    if (!verdict.clearable.empty()) {
        const Objection& o = verdict.clearable.front();
        // A clearable objection blocks the wizard as well: Review does not start while any
        // objection is set, and the flag is only named for use on the command line.
        return TargetObjection{
            o.text, o.flag
                        ? fmt::format("Only the clone command can accept this, with {}.", *o.flag)
                        : "No option can override this: choose another target."};
    }
    return std::nullopt;
}

}  // namespace kd
