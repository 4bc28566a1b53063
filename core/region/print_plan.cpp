/*
 * Totals the plan, then walks its regions once, saying a line for each and recording the same
 * region as an entry for the caller. Summary lines drawn from the same totals follow, those on
 * free space only where some is skipped.
 */
#include "core/region/print_plan.h"

#include <fmt/format.h>

#include "core/diag/size_text.h"
#include "core/text/shown_text.h"

namespace kd {

PrintedPlan print_plan(const CopyPlan& plan, const SayLine& say, bool into_image) {
    PrintedPlan printed;
    printed.totals = plan_totals(plan);
    const PlanTotals& t = printed.totals;
    say("");
    say("Copy plan");
    for (const Region& r : plan.regions) {
        // A description holds the volume's label, which is outside text.
        const std::string shown = shown_text(r.description);
        // The figure sums the copy ranges, so bridged gaps count in it.
        const std::string label = r.map ? fmt::format("{}  ({} in use)", shown,
                                                      size_text(total_length(r.map->copy_ranges)))
                                        : shown;
        say(fmt::format("  {:>12}  {:>10}  {}", size_text(r.offset), size_text(r.length), label));
        // The entry keeps the description as it came, not the text prepared for display.
        printed.entries.push_back({r.offset, r.length, r.description, r.snapshot.has_value()});
    }
    say(fmt::format("  {} from VSS snapshots, {} read from the live disk.", size_text(t.snapshot),
                    size_text(t.live)));
    if (t.skipped != 0) {
        say(fmt::format("  {} of free space is skipped: {} will be copied.", size_text(t.skipped),
                        size_text(t.copy)));
        // Copy ranges include the bridged gaps and verify ranges do not, so copying 120 and
        // verifying 100 means 20 were bridged.
        if (t.copy > t.verify && into_image) {
            say(fmt::format("  {} of that is free space bridged to avoid seeking; the image does "
                            "not store it.",
                            size_text(t.copy - t.verify)));
        } else if (t.copy > t.verify) {
            say(
                fmt::format("  {} of that is free space bridged to avoid seeking; it is written "
                            "but not verified.",
                            size_text(t.copy - t.verify)));
        }
    }
    return printed;
}

}  // namespace kd
