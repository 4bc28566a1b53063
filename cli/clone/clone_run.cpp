/*
 * Takes a reviewed clone from target creation to its recorded ending. Data flows from an
 * ImageSource into the target's ImageSink, either along a CopyPlan or as one whole image. The copy
 * is given a chunk ledger, which the checkpoints save for a later run, and fingerprints, which the
 * verification of a planned copy uses. The order matters: a continued target is compared before it
 * is written to, an image is finished before it is reopened for checking, and it takes its final
 * name only after the requested checks. Failures leave through one RunEnding, which first says
 * what remains.
 */
#include "cli/clone/clone_run.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "cli/clone/clone_endings.h"
#include "cli/clone/clone_target.h"
#include "cli/clone/delta_sync.h"
#include "cli/clone/resume_run.h"
#include "cli/commands/resume_review.h"
#include "cli/clone/source_plan.h"
#include "cli/commands/hypervisor_handoff.h"
#include "cli/console/console_flags.h"
#include "cli/console/control_handler.h"
#include "cli/console/screen.h"
#include "cli/progress/progress_reporter.h"
#include "core/copy/chunk_ledger.h"
#include "core/copy/copy_plan.h"
#include "core/copy/copy_summary.h"
#include "core/copy/copy_whole.h"
#include "core/copy/layout_check.h"
#include "core/copy/live_region_pass.h"
#include "core/copy/verify.h"
#include "core/image/partial_image.h"
#include "core/image/windows_file_name.h"
#include "core/diag/size_text.h"
#include "core/image/clipped_source.h"
#include "core/diag/trace.h"
#include "core/image/incomplete_image.h"
#include "core/parttable/read_partition_table.h"
#include "core/text/shown_text.h"
#include "core/win/physical_disk_source.h"

namespace kd {
namespace {

// The source as the copy reads it: an image reader, or the disk (a physical disk, or the
// attached VHD or VHDX) read unbuffered.
class SourceReader final : public DiskReader {
  public:
    // Keeps only a reference, so the source must outlive the reader and must not be replaced while
    // the reader is in use.
    explicit SourceReader(ImageSource& source) : source_(source) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return source_.read_at(offset, buffer);
    }

  private:
    ImageSource& source_;
};

// The plain control, without checkpoint callbacks. The progress object is held by address and must
// live until the pass that uses the control has returned.
CopyControl control_for(CopyProgress& progress) {
    return CopyControl{cancel_flag_address(), &progress, [](std::string_view line) { say(line); }};
}

// Opens the source for reading: the reader the review opened, or the disk.
std::expected<std::unique_ptr<ImageSource>, int> open_source(RunEnding& end, ReviewResult& r) {
    // Moves the reader out of the review result, so this works once per review; afterwards the
    // caller owns it.
    if (r.source.reader) return std::move(r.source.reader);
    std::uint32_t number = 0;
    std::string_view code = "source-unreadable";
    if (r.source.disk) {
        number = r.source.disk->number;
    } else {
        // With neither a reader nor a physical disk, the source must be an image the review
        // attached. It is read through its disk number like any disk, but a failure gets a code of
        // its own.
        number = r.source.attached->disk_number();
        code = "source-attach-failed";
    }
    auto opened = open_physical_disk_source(number, source_size(r.source.safety),
                                            source_sectors(r.source.safety).logical);
    // The run is ended right here, so the error value is already an exit status and the caller
    // returns it unchanged.
    if (!opened) return std::unexpected(end.error(code, opened.error().message()));
    return std::unique_ptr<ImageSource>(std::move(*opened));
}

void record_copy(AuditRecord& record, const CopyStats& stats, const ImageSink& sink) {
    record_put(record, "bytes_written", stats.written_bytes);
    // Three separate counts go into one figure: 5 GiB empty, 2 GiB of skipped zeros and 1 GiB
    // unchanged are recorded as 8 GiB skipped.
    record_put(record, "bytes_skipped",
               stats.empty_bytes + stats.zero_skipped_bytes + stats.unchanged_bytes);
    // Whole seconds, cut off rather than rounded: 59.9 s is recorded as 59.
    record_put(record, "write_seconds",
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(stats.elapsed).count()));
    record_put(record, "target_short_writes", sink.short_writes());
    record_put(record, "target_reconnects", sink.reconnects());
    if (sink.online_at()) record_put(record, "target_online_at", *sink.online_at());
}

void say_copy_error(const CopyError& error) {
    say("");
    say_text(fmt::format("error: {}", error.message));
}

// The checked image takes its final name; a failure ends the run with the image left under its
// partial name.
std::optional<int> publish_image(RunTarget& target, RunEnding& end,
                                 IncompleteImageNotice& incomplete) {
    auto published = target.publish();
    if (!published) {
        const std::string text = published.error();
        say("");
        say(fmt::format("error: the image was written and checked but {}", text));
        return end.ended("finish-failed", text, text);
    }
    // Only a successful publish silences the notice. On the failure path above it is still armed,
    // so the ending tells the operator about the partial file.
    incomplete.disarm();
    return std::nullopt;
}

}  // namespace

// `source_plan` is null when the source is copied whole. The review result is used up on the way:
// its reader is moved out and its record is filled in. The return value is the exit status of an
// ending that has already been recorded.
int run_reviewed_clone(const CloneRequest& request, ReviewResult& r, SourcePlan* source_plan) {
    // Static, because `plan` below is a reference and needs an empty optional to refer to when
    // there is no source plan.
    static const std::optional<CopyPlan> no_plan;
    // Delta Sync replaces the plan and its snapshots with every pass; these follow it.
    const std::optional<CopyPlan>& plan = source_plan ? source_plan->plan() : no_plan;
    AuditRecord& record = r.record;
    RunEnding end(record);
    const std::string& from = r.source.display;
    const std::string& to = r.target.display;
    std::uint64_t size = source_size(r.source.safety);

    // 1. An image target is created first, under its partial name. A run that ends before
    // anything was copied into it removes it; later, it stays under that name with a notice.
    RunTarget target;
    IncompleteImageNotice incomplete;
    const ResumeFrom* resume = request.resume.get();
    // A continued image already holds data: it is never removed.
    bool copy_started = resume != nullptr;
    // What a later run needs to continue this one, kept once the target is ready.
    std::optional<ResumeKeeper> keeper;
    if (!r.target.disk && !resume) {
        auto created = create_image_target(request, r);
        if (!created) return end.error("failed", created.error());
        target = std::move(*created);
    }
    if (!r.target.disk) {
        incomplete.arm(partial_name(r.target.endpoint.path));
        // Captured by reference: the notice looks at copy_started, keeper and target as they are
        // when the run ends, not as they are now. It is registered only after a new image was
        // created, so a failed creation has nothing to remove or report.
        end.before_failure([&] {
            if (!incomplete.armed()) return;
            say("");
            if (copy_started) {
                // The wording depends on whether a ledger stands from which a later run could
                // continue.
                for (const std::string& line :
                     incomplete.lines(keeper && keeper->standing().has_value()))
                    say(line);
                return;
            }
            // Nothing to continue either.
            if (keeper) keeper->remove();
            if (auto removed = target.discard(); removed) {
                say(fmt::format("{} was removed: nothing had been copied into it.",
                                target.partial_path()));
            } else {
                // A file that cannot be removed is only a warning; the ending keeps the code of
                // the failure that led here.
                say(fmt::format("warning: {}", removed.error()));
            }
        });
    }

    // 2. The source, opened for reading.
    show_step(from, to, "opening the source", "prepare the target");
    // A new image exists by now but nothing has been copied, so a source that does not open makes
    // the notice above remove the file again.
    auto source = open_source(end, r);
    if (!source) return source.error();
    // An image longer than the disk, whose data all lies within the disk: its empty end is
    // not written (a fixed VHD's padding restored onto the disk it was made from).
    if (r.target.disk) {
        // Example: a 100 GiB disk and an image of 100 GiB and 1 MiB with an empty end give copied
        // = 100 GiB, and the last 1 MiB is left out.
        const std::uint64_t copied = copied_size(r.source.safety, r.target.disk->size_bytes);
        if (copied < size) {
            say(fmt::format("The image is {} longer than {}; that end of it holds no data and is "
                            "not written.",
                            size_text(size - copied), to));
            *source = std::make_unique<ClippedSource>(std::move(*source), copied);
            // Lowered together with the source, so that the messages and the whole-image
            // verification below stop at the same end as the copy.
            size = copied;
        }
    }
    // Made only after the clipping above, which replaces the object behind `*source`; a reader
    // made earlier would refer to the source that was moved away.
    SourceReader reader(**source);

    // 3. The target. A continued one must still hold what the interrupted run wrote: it is
    // read back (an image through its continued writer) before anything is written.
    if (resume) {
        // Disarms the notice before ending the run, so a refused continuation gets its own
        // explanation and not the text about an incomplete image. No keeper exists yet, so no
        // advice to continue is given either.
        const auto refuse = [&](const std::string& text) {
            say_resume_refused(resume->ledger, text);
            incomplete.disarm();
            return end.ended("refused", text, text);
        };
        if (!r.target.disk) {
            auto continued = continue_image_target(request, r, resume->ledger);
            if (!continued) return refuse(continued.error());
            // Taken over before the comparison, because the image is read back through this
            // target's sink.
            target = std::move(*continued);
        }
        // A physical disk has no sink at this point, as it is prepared only further down, so null
        // is passed for it.
        if (auto differs = resumed_target_differs(resume->ledger, r, plan, **source,
                                                  r.target.disk ? nullptr : target.sink()))
            return refuse(fmt::format("the target {}.", *differs));
        // What the run wrote after its last checkpoint is not in the ledger: it goes.
        if (!r.target.disk) {
            // Brings the image back to what the ledger describes, so the copy does not build on
            // data without a recorded fingerprint. It follows the comparison, so a target refused
            // there is not cut back.
            if (auto forgot = target.sink()->forget_beyond(resume->ledger.frontier,
                                                           resume->ledger.fence);
                !forgot)
                return end.error("failed", fmt::format("{} could not be taken up: {}",
                                                       target.partial_path(),
                                                       forgot.error().message()));
        }
    }
    if (r.target.disk) {
        // A continued disk gets here only after its contents matched the ledger; one that was
        // refused is not prepared for writing.
        auto prepared = prepare_disk_target(request, r);
        if (!prepared) return end.ended("target-not-prepared", prepared.error(), prepared.error());
        target = std::move(*prepared);
    } else if (!resume) {
        say("");
        say(fmt::format("Writing to {}.", target.partial_path()));
        say("  New file. An existing path is refused, not overwritten. It takes the name");
        say(fmt::format("  {} once it is written and checked.", r.target.endpoint.path));
    }
    // Everything below writes through this pointer, so a target without a sink ends the run before
    // the copy starts.
    ImageSink* sink = target.sink();
    if (!sink) {
        say("error: the target was neither prepared nor supplied.");
        return end.ended("no-target", std::nullopt, std::nullopt);
    }

    // 4. What is about to happen.
    say("");
    if (request.read_back && plan)
        say("Read-back is on: each chunk is re-read after writing. Roughly double the runtime.");
    else if (request.read_back)
        say("Read-back does not apply: an image source is copied whole, and verification reads "
            "every byte back afterwards.");
    if (plan) say(fmt::format("Writing {} ...", size_text(size)));

    // Until this assignment the image notice sees no keeper and offers no continuation, which is
    // right for failures before the target was ready.
    keeper = resume_keeper(request, r, target);
    // Registered second, so it speaks after the image notice. That notice may just have removed
    // the ledger, which is why standing() is asked again here and not remembered. Endings run the
    // notices before finish_run, so the ledger's name still reaches the record.
    end.before_failure([&] {
        const auto standing = keeper ? keeper->standing() : std::nullopt;
        if (!standing) return;
        // The record gets just the last path component, while the command shown below carries the
        // whole path for the operator to type.
        record_put(record, "resume_ledger", std::string(last_path_component(*standing)));
        say("");
        say("The copy can be continued where it stopped, rewriting only what changed:");
        say(fmt::format("  Korvadisk clone --resume {}", *standing));
    });
    // The fingerprints of what the target holds: those the interrupted run recorded, then
    // this run's.
    ChunkLedger ledger;
    // Without these entries the next checkpoint would cover only this run's chunks, and a second
    // interruption would lose what the first run had recorded.
    if (resume) {
        for (const LedgerChunk& c : resume->ledger.chunks)
            ledger.enter(ChunkKey{c.target_offset, c.length, c.layout_hash}, c.fingerprint);
    }
    // Does nothing without a keeper, so the steps below can call it unconditionally.
    const auto checkpoint = [&] {
        if (keeper) keeper->checkpoint(*sink, ledger);
    };
    // Adds the keeper's callbacks to the plain control, so checkpoints can be taken while the copy
    // is running. They refer to locals of this function. Only the main copy uses this form; the
    // live-region pass and the verification take control_for directly.
    const auto controlled = [&](CopyProgress& progress) {
        CopyControl control = control_for(progress);
        if (keeper) {
            control.reached = [&](std::uint64_t frontier, std::uint64_t done, std::uint64_t total) {
                keeper->reached(*sink, ledger, frontier, done, total);
            };
            // Inside this callback `end` is a position in the copy and hides the RunEnding of the
            // same name.
            control.writing = [&](std::uint64_t end) { keeper->writing(*sink, ledger, end); };
        }
        return control;
    };
    // Target bytes below this offset come from the interrupted run. In a new run it is 0, so
    // nothing counts as already written.
    const std::uint64_t written_below = resume ? resume->ledger.frontier : 0;

    // 5. The copy.
    (void)install_control_handler();
    const std::string then = request.verify ? "verify: read the target back and compare against "
                                              "the source"
                                            : "layout check only; full verification is off";
    // Handed to the copy and to Delta Sync, then read by verify_plan; a whole-image verification
    // does without them.
    ChunkFingerprints fingerprints;
    std::expected<CopyStats, CopyError> copied;
    // From here on an ending keeps the image. Only a copy that fails before writing anything takes
    // this back, below.
    copy_started = true;
    // Settled once and used again for Delta Sync and for the snapshot check. When it is true,
    // `source_plan` is not null, so both may dereference it.
    const bool snapshotted = source_plan && source_plan->snapshots() &&
                             !source_plan->snapshots()->snapshots().empty();
    if (plan) {
        ProgressReporter progress(false, 0, false);
        progress.with_steps("copying data", from, to, then);
        PlanCopyOptions options;
        options.read_back = request.read_back;
        options.written_below = written_below;
        // What the live-region pass reads again anyway is compared there, not read twice.
        options.defer_live_below = resume != nullptr;
        copied = copy_plan(reader, *plan, *sink, ledger, fingerprints, options, controlled(progress));
    } else {
        // The ranges are an optional inside a result. A failed query and a source without such a
        // list both leave `allocated` empty, and the copy goes ahead anyway. Two ranges of 4 MiB
        // and 2 MiB give 6 MiB.
        auto ranges = (*source)->allocated_ranges();
        std::optional<std::uint64_t> allocated;
        if (ranges && *ranges) {
            allocated = 0;
            for (const ByteRange& range : **ranges)
                *allocated += range.length();
        }
        // The first flag needs both: a source that listed its ranges and a target that is an
        // image. Without a list the total passed is 0.
        ProgressReporter progress(allocated.has_value() && sink->is_image(), allocated.value_or(0),
                                  false);
        progress.with_steps("copying data", from, to, then);
        copied = copy_whole(**source, *sink, ledger, written_below, controlled(progress));
    }
    if (!copied) {
        const CopyStats done = copied.error().stats.value_or(CopyStats{});
        // An error may come without statistics, which then count as zero. In a new run with
        // nothing written and nothing zeroed, the ending removes the image; a single written byte,
        // or a continued target, keeps it.
        copy_started = resume || done.written_bytes > 0 || done.zeroed_bytes > 0;
        record_copy(record, done, *sink);
        // A stop by the operator arrives as an error kind. It is sorted out first, so it is
        // recorded as cancelled with its offset and not as a failed write.
        if (copied.error().kind == CopyError::Kind::Cancelled) {
            say("");
            say(fmt::format("Stopped by operator after {}.", size_text(done.written_bytes)));
            say("The target holds an incomplete copy. It is not a smaller clone and");
            say("must not be booted.");
            record_put(record, "cancelled_at", copied.error().offset);
            return end.cancelled(fmt::format("cancelled at {}", copied.error().offset));
        }
        say_copy_error(copied.error());
        return end.ended("write-failed", copied.error().message, copied.error().message);
    }
    for (const std::string& line : copy_summary_lines(*copied, !plan, *sink))
        say(line);
    record_copy(record, *copied, *sink);
    if (resume) {
        // The rechecked count includes the deferred bytes, which the copy did not compare. With 10
        // GiB rechecked and 3 GiB of them deferred, this line reports 7 GiB and the next one the
        // other 3 GiB.
        say(fmt::format("  Resumed: {} already written was compared with what the interrupted "
                        "run recorded; {} had changed and was rewritten.",
                        size_text(copied->rechecked_bytes - copied->deferred_bytes),
                        size_text(copied->rewritten_bytes)));
        if (copied->deferred_bytes > 0)
            say(fmt::format("  The other {} already written is read live: the live-region pass "
                            "compares it.",
                            size_text(copied->deferred_bytes)));
        record_put(record, "bytes_rechecked", copied->rechecked_bytes);
        record_put(record, "bytes_rewritten", copied->rewritten_bytes);
    }
    // Saved now that the copy is complete, so a failure in a later step finds a ledger that covers
    // all of it.
    checkpoint();

    // 6. Delta Sync needs a source read through snapshots.
    if (request.delta_passes > 0) {
        if (snapshotted) {
            // The passes get the same sink, ledger and fingerprints as the copy, so the checkpoint
            // and the verification that follow work on one common state.
            DeltaRun delta{request, *source_plan, reader,     *sink, ledger, fingerprints,
                           *copied, from,          to,        record, end};
            // A value means the run has already been ended inside and is its exit status; an empty
            // result means carry on.
            if (auto ended = run_delta_sync(delta)) return *ended;
            checkpoint();
        } else {
            if (r.source.disk) {
                say("Delta Sync does not apply: no volume of the source was snapshotted, so");
                say("there is no snapshot to re-synchronise from.");
            } else {
                say("Delta Sync does not apply: the source is not a snapshotted physical disk");
                say("and does not change during the copy.");
            }
        }
    }

    // 7. The snapshots the copy read from must still exist, or part of it read a changing volume.
    if (snapshotted) {
        // Asked through `source_plan` again instead of a remembered list, because a delta pass may
        // have replaced the snapshots the copy began with.
        auto lost = confirm_snapshots(*source_plan->snapshots());
        if (!lost) {
            say("");
            // Not knowing is no proof of loss: the run goes on, and "snapshots_intact" stays out
            // of the record.
            say(fmt::format("warning: could not confirm the snapshots still exist: {}",
                            lost.error()));
        } else {
            record_put(record, "snapshots_intact", lost->empty());
            if (!lost->empty()) {
                say("");
                for (const std::string& volume : *lost) {
                    say(fmt::format("error: the snapshot for {} no longer exists.", volume));
                    say("Windows deleted it while the copy was running, so part of this");
                    say("clone was read from a volume that was still changing. The target");
                    say("must not be booted.");
                }
                // Ends before the image is finished or published, so a copy with a lost snapshot
                // never gets its final name.
                return end.ended("snapshot-lost", std::nullopt, std::nullopt);
            }
        }
    }

    // 8. Regions read from the live disk are read again until they hold still.
    if (plan && live_region_bytes(*plan) > 0) {
        // Placed before the image is finished, because differences are rewritten through the same
        // sink.
        say("");
        say(fmt::format("Live-region pass: {}.", size_text(live_region_bytes(*plan))));
        say("  VSS snapshots NTFS volumes only. These regions were read from the live");
        say("  disk and may have changed during the copy:");
        // Names just the regions that make up the live bytes: those without a snapshot that have
        // something to copy.
        for (const Region& region : plan->regions) {
            if (!region.snapshot && !region.copy_ranges().empty())
                say(fmt::format("    {}", shown_text(region.description)));
        }
        say("  They are re-read and compared with what was written to the target;");
        say("  any difference is rewritten. Repeated until a pass finds no changes,");
        say(fmt::format("  to a maximum of {}.", live_region_max_passes));
        trace("live-region pass");
        show_step(from, to, "live-region pass: regions without a VSS snapshot",
                  "check the layout, then finish");
        ProgressReporter progress(false, 0, false);
        progress.with_steps("live-region pass: regions without a VSS snapshot", from, to,
                            "check the layout, then finish");
        // Uses the plain control, so no checkpoint is taken during the pass; the ledger is saved
        // once after it. `written_below` lets the result count separately what was rewritten in
        // the interrupted run's part.
        auto settled =
            live_region_pass(reader, *plan, *sink, ledger, control_for(progress), written_below);
        if (!settled) {
            say_copy_error(settled.error());
            return end.ended("settle-failed", settled.error().message, settled.error().message);
        }
        if (settled->rewritten_bytes == 0) {
            say("  No differences; the target already matched.");
        } else {
            say(fmt::format("  {} differed and was rewritten:",
                            size_text(settled->rewritten_bytes)));
            for (const std::string& region : settled->changed_regions)
                say(fmt::format("    {}", shown_text(region)));
            // Reaching the pass limit does not end the run. The warning is there to explain a
            // mismatch that the verification may still report.
            if (settled->still_changing)
                say(
                    fmt::format("  WARNING: still changing after {} passes. A verify failure "
                                "below may be due to that alone.",
                                live_region_max_passes));
        }
        record_put(record, "settle_passes", settled->passes);
        record_put(record, "settle_bytes", settled->rewritten_bytes);
        // What changed of what the interrupted run wrote, found here rather than by the copy.
        if (resume)
            record_put(record, "bytes_rewritten",
                       copied->rewritten_bytes + settled->rewritten_below);
        // The pass may have rewritten chunks that an earlier checkpoint described, so the ledger
        // is saved again to match the target.
        checkpoint();
    }

    // 9. An image gets its index and trailer.
    if (target.is_image()) {
        // Has to come before the target is reopened, since the layout check and the verification
        // read the finished file. The image still has its partial name here, and a failure leaves
        // it there.
        if (auto finished = sink->finish(); !finished) {
            const std::string text = finished.error().message();
            say("");
            for (const std::string& line :
                 finish_failed_lines(finished.error(), target.format() != ImageFormat::Raw))
                say(line);
            return end.ended("finish-failed", text, text);
        }
    }

    // 10. The layout, read from both sides.
    auto layout_target = target.reopened_for_check();
    // A target that cannot be opened for the check ends with the same code as a layout that
    // differs: in both cases the structure was not confirmed.
    if (!layout_target) {
        const std::string failure = layout_target.error();
        for (const std::string& line : layout_failed_lines(failure))
            say(line);
        return end.ended("structure-mismatch", failure, failure);
    }
    // Reads the target through the reopened handle and not through `sink`, so the check sees what
    // a later reader would get.
    if (auto checked = layout_check(sector_source(**source), **layout_target); !checked) {
        const std::string& failure = checked.error().text;
        // A window that could not be read is a read failure, not a difference.
        if (checked.error().read_failure) {
            say("");
            say(fmt::format("error: the copy finished, but {}", failure));
            say("The target could not be checked. Do not rely on it.");
            return end.ended("verify-failed", failure, failure);
        }
        for (const std::string& line : layout_failed_lines(failure))
            say(line);
        return end.ended("structure-mismatch", failure, failure);
    }
    for (const std::string& line : layout_passed_lines())
        say(line);
    record_put(record, "structure_checked", true);

    // 11. Verification.
    if (!request.verify) {
        say("");
        say("Full verification was off.");
        say("The layout check above covers a few megabytes of structure. The data");
        say("was not read back, so this run cannot confirm that every byte arrived.");
        say("Enable verification to establish that.");
        record_put(record, "verified", false);
        // Even with verification off, the final name is given only after the layout check has
        // passed.
        if (target.is_image()) {
            if (auto ended = publish_image(target, end, incomplete)) return *ended;
        }
        trace("finished: written, structure checked, not fully verified");
        // The ledger goes last. Had publishing failed above, the run would have ended with the
        // ledger still in place.
        if (keeper) keeper->remove();
        return end.finished("written-unverified");
    }
    trace("verification");
    show_step(from, to, "verifying - reading the target back and comparing it against the source",
              "finish, and say whether every byte matches");
    ProgressReporter verify_progress(false, 0, true);
    verify_progress.with_steps(
        "verifying - reading the target back and comparing it against the source", from, to,
        "finish, and say whether every byte matches");
    // An image is read back as any other program would read it: the finished file, opened
    // again, never the writer's own tables.
    ImageSink& written = **layout_target;
    // A planned copy is checked with the help of the fingerprints taken while copying. A whole
    // image is compared with its source up to `size`, which is already reduced if an empty end was
    // clipped.
    auto verified =
        plan ? verify_plan(reader, *plan, written, fingerprints, control_for(verify_progress))
             : verify_whole(**source, written, size, control_for(verify_progress));
    // Covers a verification that could not run to its end. A difference between source and target
    // is not an error here but a result, handled below.
    if (!verified) {
        record_put(record, "verified", false);
        // The copy and the layout check are complete: only the verification was stopped.
        if (verified.error().kind == CopyError::Kind::Cancelled) {
            say("");
            say(fmt::format("Verification stopped by operator after {} of {}.",
                            size_text(verified.error().offset), size_text(size)));
            say("The copy and the layout check completed, but the target is unverified.");
            say("Do not rely on it until a verification passes.");
            // A code of its own keeps a stopped verification apart from a stopped copy. The ending
            // still runs the notices, so an image is reported under its partial name.
            return end.cancelled(
                fmt::format("verification cancelled at {}", verified.error().offset),
                "verify-cancelled");
        }
        say_copy_error(verified.error());
        return end.ended("verify-failed", verified.error().message, verified.error().message);
    }
    // Returns before publishing, so an image that differs from its source keeps its partial name.
    if (verified->mismatch) {
        say("");
        say(fmt::format("VERIFY FAILED. The target differs from the source at byte {}.",
                        verified->mismatch->offset));
        say("Do not boot this disk.");
        // The report may span several lines, which say_text says one by one.
        say_text(mismatch_report_text(*verified->mismatch));
        return end.ended("verify-mismatch", std::nullopt, std::nullopt);
    }
    const std::uint64_t zeroed = copied->zeroed_bytes;
    for (const std::string& line : verify_success_lines(*verified, zeroed))
        say(line);
    record_put(record, "verified", true);
    record_put(record, "verified_bytes", verified->verified_bytes);
    record_put(record, "zeroed_bytes", zeroed);
    // What verification read back from the target: the data, not the disk's size.
    record_put(record, "verify_read_bytes", verified->read_bytes);

    // 12. The target's final state.
    say("");
    if (r.target.disk) {
        // The request says whether the disk should be online afterwards; what goes into the record
        // is the state finish_disk reports.
        const TargetFinish finish = target.finish_disk(request.online_after);
        record_put(record, "left_offline", finish.left_offline);
    } else {
        // Must succeed before the next line calls the image written under its final name;
        // otherwise the run has ended as finish-failed.
        if (auto ended = publish_image(target, end, incomplete)) return *ended;
        say(fmt::format("{} is written and closed.", r.target.endpoint.path));
        // Only a physical source disk has a number to pass on; an image source, attached or read
        // directly, passes none.
        print_guidance(r.source.disk ? std::optional(r.source.disk->number) : std::nullopt,
                       r.target.endpoint.path, *target.format(), request.compress,
                       [](std::string_view line) { say(line); });
    }
    // Removed only now that the target is complete, since an ending before this point may still
    // need the ledger to be continued.
    if (keeper) keeper->remove();
    return end.finished("completed");
}

int run_clone(const CloneRequest& request) {
    // Declared before the review result and so destroyed after it: whatever the review holds is
    // released while the plan still exists.
    SourcePlan plan;
    auto reviewed = review_clone(request, plan);
    // An int means the review itself ended the run, and nothing has been copied; otherwise the
    // variant holds the result to carry out.
    if (const int* status = std::get_if<int>(&reviewed)) return *status;
    // The plan's snapshots live until the run has returned, whichever way it ended (Ctrl+C
    // included); dropping them deletes them.
    return run_reviewed_clone(request, std::get<ReviewResult>(reviewed),
                              plan.plan() ? &plan : nullptr);
}

}  // namespace kd
