/*
 * Holds the rows of the Options screen and ties a row's index to the piece of WizardState behind
 * it. Indexes below all_exclusion_tiers.size() stand for a tier in state.exclusions; later ones go
 * through flag_of to a bool. option_on reads and toggle_option writes through this same mapping,
 * so the table, the tier list and the switch in flag_of have to be kept in step.
 */
#include "cli/interactive/wizard_options.h"

namespace kd {

const std::array<WizardOption, wizard_option_count>& wizard_options() {
    // Built on the first call and shared by later ones. A row's position is its index elsewhere,
    // so moving or inserting a row means renumbering flag_of as well.
    static const std::array<WizardOption, wizard_option_count> options = {{
        {"Skip pagefile, swapfile and hibernation file", "Windows recreates them on first boot."},
        {"Skip restore points and shadow copies",
         "Restore-point history; not required by the running system."},
        {"Skip recycle bins, temp folders and update caches",
         "Off by default; the operator decides what is disposable."},
        {"Verify afterwards: read the target back and compare it",
         "On by default. Roughly doubles the runtime and is the only step\n"
         "that establishes the clone is correct rather than complete.\n"
         "Off is not unchecked: the partition table, its backup and each\n"
         "partition's boot sector are compared either way. Off means the\n"
         "data between them is not."},
        {"Read back every block immediately after writing it",
         "Roughly doubles the runtime again. For diagnosing suspect\n"
         "hardware: it locates a dropped write in time, not just in space."},
        {"Delta Sync: further passes copying only changed chunks",
         "Off by default. Up to five further passes, each from a new VSS\n"
         "snapshot, copying only chunks whose contents differ from the\n"
         "target. Stops when a pass rewrites under 64 MiB. Reduces the\n"
         "gap between the running source and the target to one pass."},
        {"Cut-over hold: keep synchronising until Enter is pressed",
         "Off by default. After Delta Sync converges, a further pass runs\n"
         "every 30 s until Enter is pressed. The final pass then runs from\n"
         "a snapshot taken at that moment; the live-region pass and\n"
         "verification follow. Enables Delta Sync."},
        {"Bring the target online when finished",
         "Leave off for a clone intended to boot; see the review step."},
        {"Write a debug trace beside the exe",
         "Off by default. Records each step, flushed per line, so a run\n"
         "that stops early still leaves a record. Never disk contents.\n"
         "Include it in a fault report."},
    }};
    return options;
}

namespace {

// The cases start at 3 because the tier rows come first. The result points into the caller's
// state, and is null for an index with no flag.
bool* flag_of(WizardState& state, std::size_t index) {
    switch (index) {
        case 3:
            return &state.verify;
        case 4:
            return &state.read_back;
        case 5:
            return &state.delta;
        case 6:
            return &state.hold;
        case 7:
            return &state.online_after;
        case 8:
            return &state.debug_trace;
        default:
            return nullptr;
    }
}

}  // namespace

std::string exclusion_option_text(const ExclusionSet& set) {
    std::string text;
    // Walks the tier list, not the set, so the text does not depend on the order in which tiers
    // were added.
    for (ExclusionTier tier : all_exclusion_tiers) {
        if (!set.contains(tier)) continue;
        if (!text.empty()) text += ',';
        text += tier_name(tier);
    }
    return text.empty() ? "none" : text;
}

bool option_on(const WizardState& state, std::size_t index) {
    if (index < all_exclusion_tiers.size())
        return state.exclusions.contains(all_exclusion_tiers[index]);
    // The cast is there because flag_of hands out a writable pointer; nothing is written through
    // it here. An unknown index reads as off.
    const bool* flag = flag_of(const_cast<WizardState&>(state), index);
    return flag && *flag;
}

void toggle_option(WizardState& state, std::size_t index) {
    if (index < all_exclusion_tiers.size()) {
        const ExclusionTier tier = all_exclusion_tiers[index];
        // Changed on a copy, which is also the fallback: if the text does not parse, value_or
        // stores the copy itself.
        ExclusionSet wanted = state.exclusions;
        if (wanted.contains(tier))
            wanted.remove(tier);
        else
            wanted.add(tier);
        // Read again from its text, as the command line's --exclude is, so both reach the same
        // set.
        state.exclusions = parse_exclusions(exclusion_option_text(wanted)).value_or(wanted);
        return;
    }
    // An index that has neither a tier nor a flag leaves the state as it was.
    if (bool* flag = flag_of(state, index)) *flag = !*flag;
}

}  // namespace kd
