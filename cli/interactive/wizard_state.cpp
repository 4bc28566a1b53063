#include "cli/interactive/wizard_state.h"

#include <algorithm>
#include <array>

namespace kd {

std::string_view screen_name(WizardScreen screen) {
    static constexpr std::array<std::string_view, 8> names = {
        "Source",  "SourceBrowse", "Target", "TargetFormat", "TargetSave",
        "Options", "Review",       "Resume"};
    return names[static_cast<std::size_t>(screen)];
}

bool on_disk(const VolumeInfo& volume, std::uint32_t number) {
    return std::ranges::any_of(volume.extents,
                               [&](const VolumeExtent& e) { return e.disk_number == number; });
}

WizardState initial_state(const WizardFacts& facts) {
    WizardState state;
    for (std::size_t i = 0; i < facts.disks.size(); ++i) {
        const bool mounted = std::ranges::any_of(facts.volumes, [&](const VolumeInfo& v) {
            return !v.mount_points.empty() && on_disk(v, facts.disks[i].number);
        });
        if (!mounted) {
            state.target = WizardEndpoint::of_disk(i);
            break;
        }
    }
    return state;
}

}  // namespace kd
