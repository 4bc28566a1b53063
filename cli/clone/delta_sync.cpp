/*
 * Brings an already copied target up to date by repeated passes, each from a new set of snapshots.
 * Counted passes run first, until one rewrites little or the requested number is reached; the
 * optional hold then repeats passes on a timer until Enter starts the last one. Each pass yields
 * one of three results: done, stopped with the target left at the previous snapshot, or the whole
 * run ended with an exit status. The shared run state (plan, snapshots, fingerprints, counters) is
 * replaced only after a pass has copied everything, so it describes the last completed pass.
 */
#include "cli/clone/delta_sync.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "cli/clone/hold_wait.h"
#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/progress/duration_text.h"
#include "cli/progress/progress_reporter.h"
#include "core/copy/copy_plan.h"
#include "core/diag/clock_text.h"
#include "core/diag/size_text.h"
#include "core/region/pass_plan.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"

namespace kd {

namespace {

// The 64 MiB here is plain text; it must be changed together with `delta_convergence_bytes`.
constexpr std::string_view next_of_counted_pass =
    "further pass if change exceeds 64 MiB, then the live-region pass";
constexpr std::string_view next_of_hold_pass = "hold until Enter";
constexpr std::string_view next_of_final_pass = "live-region pass, then verification";

// The pass copied everything; the byte count decides whether another counted pass is worthwhile.
struct PassDone {
    std::uint64_t rewritten = 0;
};
// The pass gave up before writing to the target, so the run can go on from the previous snapshot.
struct PassStopped {
    std::string reason;
};
// The copy itself was cancelled or failed, so the target may be mixed and the run must not go on
// to later stages.
struct RunEnded {
    int status = 0;
};
using PassResult = std::variant<PassDone, PassStopped, RunEnded>;

class DeltaSync {
  public:
    explicit DeltaSync(DeltaRun& run) : run_(run) {}

    std::optional<int> run() {
        // Puts an empty list in the record at once, so the entry exists even if no pass completes.
        note_passes();
        const std::uint32_t requested = run_.request.delta_passes;
        std::uint32_t p = 0;
        while (p < requested) {
            ++p;
            PassResult result = pass(p, next_of_counted_pass);
            if (auto* ended = std::get_if<RunEnded>(&result)) return ended->status;
            // A stopped pass also skips the hold: nothing is returned and the run goes on to its
            // next stage.
            if (std::holds_alternative<PassStopped>(result)) return std::nullopt;
            // With 5 passes requested and 900 MiB then 40 MiB rewritten, the loop ends after pass
            // 2. Exactly 64 MiB is not below the limit and leads to another pass.
            if (std::get<PassDone>(result).rewritten < delta_convergence_bytes) {
                say(fmt::format("  below {} per pass; Delta Sync complete.",
                                size_text(delta_convergence_bytes)));
                break;
            }
            if (p == requested)
                say(fmt::format("  still above {} per pass after {} passes: the source write rate "
                                "exceeds the pass rate.",
                                size_text(delta_convergence_bytes), p));
        }
        if (!run_.request.hold) return std::nullopt;
        // The pass number carries on, so after two counted passes the first hold pass is number 3.
        // With zero requested passes the loop is skipped and the hold starts at pass 1.
        return hold(p);
    }

  private:
    std::optional<int> hold(std::uint32_t p) {
        say("");
        say(fmt::format("Cut-over hold. The target is re-synchronised every {} s until Enter is "
                        "pressed.",
                        hold_interval_seconds));
        say("  Quiesce applications on the source, then press Enter. The final pass captures");
        say("  the source as of that snapshot; the live-region pass and verification follow.");
        for (;;) {
            show_step(run_.from, run_.to, "cut-over hold: target synchronised",
                      "Enter runs the final pass");
            const std::string line = fmt::format(
                "Synchronised as of {}. Press Enter for the final pass; Ctrl+C aborts.",
                local_clock());
            say(line);
            screen().set_attention(line);
            // The interval is in seconds and the wait in milliseconds: 30 becomes 30000. A result
            // that is neither Cancelled nor Enter falls through to an ordinary pass, after which
            // the hold waits again.
            const HoldWait waited = wait_in_hold(hold_interval_seconds * 1000);
            if (waited == HoldWait::Cancelled) {
                say("");
                say("Stopped by operator during cut-over hold.");
                say("The target reflects the last completed pass. The live-region pass");
                say("and verification did not run.");
                return run_.end.cancelled("cancelled in cut-over hold", "cancelled-in-hold");
            }
            const bool final_pass = waited == HoldWait::Enter;
            if (final_pass) {
                say("");
                say("Cut-over: final pass from a snapshot taken now.");
                record_put(run_.record, "cutover_local", local_stamp());
            }
            ++p;
            PassResult result = pass(p, final_pass ? next_of_final_pass : next_of_hold_pass);
            if (auto* ended = std::get_if<RunEnded>(&result)) return ended->status;
            // This holds for the final pass too: if it stops, the run continues with the snapshot
            // of the pass before it.
            if (std::holds_alternative<PassStopped>(result)) return std::nullopt;
            if (final_pass) {
                say("  final pass complete.");
                return std::nullopt;
            }
        }
    }

    // Everything that can fail before the copy returns through `stop`, while the target is still
    // untouched by this pass. From `copy_plan` on, a failure leaves chunks of two snapshots on the
    // target and has to end the run.
    PassResult pass(std::uint32_t p, std::string_view next) {
        const auto started = std::chrono::steady_clock::now();
        show_step(run_.from, run_.to, fmt::format("Delta Sync pass {}: creating VSS snapshot", p),
                  next);
        const std::uint32_t disk = run_.source.disk_number();
        // Disk identity and volumes are queried again for each pass, so the plan follows the disk
        // as it is now and not as it was at the first copy.
        auto identity = query_disk(disk);
        if (!identity) return stop(p, fmt::format("disk:{}: {}", disk, identity.error().error.message()));
        const std::vector<VolumeInfo> volumes = list_volumes();
        const std::vector<std::string> names = snapshot_volume_names(disk, volumes);
        if (names.empty()) return stop(p, fmt::format("disk:{} has no NTFS volume to snapshot", disk));
        auto set = create_snapshots(names);
        if (!set) return stop(p, set.error().message());
        // A volume read live in a later pass would mix a changing volume into the target.
        if (!set->failures().empty()) return stop(p, set->failures().front().message());
        auto planned = build_pass_plan(*identity, volumes, *set, run_.request.exclusions,
                                       run_.source.merge_gap());
        if (!planned) return stop(p, planned.error());

        const std::string step = fmt::format("Delta Sync pass {}: copying changed chunks", p);
        show_step(run_.from, run_.to, step, next);
        ProgressReporter progress(false, 0, false);
        progress.with_steps(step, run_.from, run_.to, std::string(next));
        PlanCopyOptions options;
        options.read_back = run_.request.read_back;
        options.stage = "delta";
        // Filled locally and moved into the run only on success, so a failed pass does not disturb
        // the fingerprints of the last completed one.
        ChunkFingerprints fingerprints;
        auto copied = copy_plan(run_.reader, planned->plan, run_.sink, run_.ledger, fingerprints,
                                options,
                                CopyControl{cancel_flag_address(), &progress,
                                            [](std::string_view line) { say(line); }});
        // Measured from the start of the pass, so the time includes creating the snapshots and
        // building the plan as well as the copy.
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (!copied) {
            if (copied.error().kind == CopyError::Kind::Cancelled) {
                const auto seconds = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
                say("");
                say(fmt::format("Stopped by operator during Delta Sync pass {} after {}.", p,
                                duration_text(seconds)));
                say("The target holds parts of two snapshots. It is not a consistent copy");
                say("of either and must not be booted.");
                return RunEnded{run_.end.cancelled(fmt::format(
                    "cancelled in delta pass {} at {}", p, copied.error().offset))};
            }
            say("");
            say_text(fmt::format("error: {}", copied.error().message));
            return RunEnded{
                run_.end.ended("write-failed", copied.error().message, copied.error().message)};
        }
        // The target now reflects this pass's snapshots.
        record_put(run_.record, "snapshot_ids", snapshot_ids(*set));
        // The snapshot ids are recorded above because the set is moved away here. Plan and
        // snapshots are replaced together, as the plan reads from that very set.
        run_.source.replace(std::move(planned->plan), std::move(*set));
        run_.fingerprints = std::move(fingerprints);
        run_.last_copy = *copied;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        say(fmt::format("  pass {}: {} rewritten, {} unchanged, {:.1f}s", p,
                        size_text(copied->written_bytes), size_text(copied->unchanged_bytes),
                        seconds));
        AuditRecord entry;
        record_put(entry, "pass", p);
        record_put(entry, "rewritten_bytes", copied->written_bytes);
        record_put(entry, "unchanged_bytes", copied->unchanged_bytes);
        record_put(entry, "milliseconds",
                   static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        passes_.emplace_back(std::move(entry));
        note_passes();
        return PassDone{copied->written_bytes};
    }

    // Ends a pass that has written nothing: says why, records it, and hands the reason back. A
    // reason such as "Access is denied. " loses its trailing dot and space, so the printed line
    // does not end in two full stops.
    PassResult stop(std::uint32_t p, std::string reason) {
        // The reason may be a sentence of its own; the line adds its own full stop.
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
            reason.pop_back();
        say(fmt::format("  pass {}: {}. Delta Sync stopped; the target reflects the", p, reason));
        say("  previous snapshot.");
        record_put(run_.record, "delta_stopped", reason);
        return PassStopped{reason};
    }

    // The passes so far, in the record before any ending writes it (a cancellation or a
    // failure inside Delta Sync included).
    void note_passes() { record_put(run_.record, "delta_passes", AuditValue(AuditList(passes_))); }

    // Refers to the caller's run, which must outlive this object; results are handed back through
    // it.
    DeltaRun& run_;
    AuditList passes_;
};

}  // namespace

// Returns nothing both when the passes converge and when one stops early; only a cancellation or a
// failed copy gives an exit status.
std::optional<int> run_delta_sync(DeltaRun& run) {
    say("");
    say(fmt::format("Delta Sync: up to {} further pass(es).", run.request.delta_passes));
    say("  Each pass creates a new VSS snapshot and copies only the chunks whose");
    say("  contents differ from the target.");
    return DeltaSync(run).run();
}

}  // namespace kd
