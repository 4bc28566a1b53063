// The nine options of the Options screen: their labels, descriptions and the state each reads.
#pragma once

#include <array>
#include <string_view>

#include "cli/interactive/wizard_state.h"

namespace kd {

struct WizardOption {
    std::string_view label;
    std::string_view description;  // line breaks are part of it
};

inline constexpr std::size_t wizard_option_count = 9;
const std::array<WizardOption, wizard_option_count>& wizard_options();

bool option_on(const WizardState& state, std::size_t index);
// Space on option `index`: the exclusion tiers are added or removed, the others flipped.
void toggle_option(WizardState& state, std::size_t index);

// The `--exclude` text of a set: its tiers comma-separated in tier order, or "none".
std::string exclusion_option_text(const ExclusionSet& set);

}  // namespace kd
