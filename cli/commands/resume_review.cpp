/*
 * Compares the source and target a review resolved with those in the interrupted run's ledger, and
 * words the result for the console. resume_refusal rebuilds both ends through recorded_source and
 * recorded_target and returns at the first mismatch. An empty optional means that no check here
 * stands against resuming.
 */
#include "cli/commands/resume_review.h"

#include <fmt/format.h>

#include "cli/console/screen.h"
#include "core/diag/size_text.h"
#include "core/image/image_creation.h"
#include "core/image/partial_image.h"
#include "core/resume/end_facts.h"
#include "core/text/shown_text.h"

namespace kd {

LedgerEnd recorded_source(const ReviewResult& r) {
    if (r.source.disk) return disk_facts(*r.source.disk);
    // The size comes from what the review already holds for the safety rules, not from the path.
    auto facts = file_facts(r.source.endpoint.path, source_size(r.source.safety));
    // A file whose times cannot be read has no facts to match: the resume is refused.
    return facts ? *facts : LedgerEnd{};
}

LedgerEnd recorded_target(const ReviewResult& r) {
    if (!r.target.disk) return target_file_facts(r.target.endpoint.path);
    LedgerEnd end = disk_facts(*r.target.disk);
    // The copy writes the target's table: only the disk itself identifies it.
    end.disk->table_fingerprint = 0;
    return end;
}

std::optional<std::string> resume_refusal(const ResumeFrom& from, const ReviewResult& r) {
    const ResumeLedger& l = from.ledger;
    const LedgerEnd source = recorded_source(r);
    // This has to precede the comparison: an end with neither disk nor file means the facts could
    // not be read, not that the source differs.
    if (!source.disk && !source.file)
        return fmt::format("the source {} cannot be examined.", r.source.display);
    if (auto d = end_difference(l.source, source))
        return fmt::format("the source {}.", *d);
    if (auto d = end_difference(l.target, recorded_target(r)))
        return fmt::format("the target {}.", *d);
    // Only a path target has a partial file to look for; a disk target skips this check.
    if (!r.target.disk && !path_exists(partial_name(r.target.endpoint.path)))
        return fmt::format("{} is gone, so there is nothing to continue. Start the clone again "
                           "without --resume.",
                           shown_text(partial_name(r.target.endpoint.path)));
    // The gaps must be equal, so a smaller gap refuses the resume just as a larger one does.
    if (l.options.merge_gap != r.target.merge_gap)
        return fmt::format("the target's folder now asks for gaps up to {} to be bridged, the "
                           "interrupted run bridged {}.",
                           size_text(r.target.merge_gap), size_text(l.options.merge_gap));
    return std::nullopt;
}

void say_resume_refused(const ResumeLedger& l, const std::string& text) {
    say("");
    say(fmt::format("error: cannot resume {}: {}", l.run, text));
    say("Nothing was written.");
}

// All three figures come straight from the ledger; nothing is measured again on the target.
std::string resuming_line(const ResumeLedger& l) {
    return fmt::format("Resuming: {} of {} already written (frontier at byte {})",
                       size_text(l.done_bytes), size_text(l.total_bytes), l.frontier);
}

}  // namespace kd
