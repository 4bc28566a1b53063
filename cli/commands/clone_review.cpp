#include "cli/commands/clone_review.h"
#include "cli/commands/resume_review.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "cli/browser/probe_messages.h"
#include "cli/commands/confirm_target.h"
#include "cli/commands/finish_run.h"
#include "cli/commands/review_texts.h"
#include "cli/commands/run_outcome.h"
#include "cli/console/screen.h"
#include "cli/progress/run_view_state.h"
#include "cli/render/header_report.h"
#include "cli/render/identity_card.h"
#include "cli/render/image_report.h"
#include "cli/startup/exit_status.h"
#include "core/image/clipped_source.h"
#include "core/diag/clock_text.h"
#include "core/diag/trace.h"
#include "core/diag/version.h"
#include "core/image/image_format.h"
#include "core/image/image_sector_size.h"
#include "core/record/disk_record.h"
#include "core/vdisk/image_headers.h"
#include "core/vdisk/virtual_disk.h"

namespace kd {
namespace {

// The exit status of a run that ended during the review.
using Ended = std::unexpected<int>;

// Ends the run here: one "FAILED" trace line, then the record and the summary.
int end_run(AuditRecord& record, std::string_view code, std::optional<AuditValue> detail,
            std::optional<std::string_view> trace_detail = std::nullopt) {
    trace(trace_detail ? fmt::format("FAILED {}: {}", code, *trace_detail)
                       : fmt::format("FAILED {}", code));
    // The exit status follows from the outcome code; a code that `outcome_status` does not know
    // counts as failed.
    return finish_run(record, code, std::move(detail),
                      outcome_status(code).value_or(exit_status::failed));
}

// The same message goes to the screen, the record and the trace, so the three agree on why the run
// ended.
int end_with_error(AuditRecord& record, std::string_view code, const std::string& message) {
    say("");
    say(fmt::format("error: {}", message));
    return end_run(record, code, message, message);
}

void say_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        say(line);
}

// A report without its trailing line breaks.
void say_report(std::string_view text) {
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    say(text);
}

AuditRecord open_record(const CloneRequest& request) {
    sys::Host& h = sys::host();
    AuditRecord record;
    record.timestamp_utc = utc_iso_stamp(h.system_time());
    record_put(record, "schema", "korvadisk-audit/1");
    record_put(record, "timestamp_utc", record.timestamp_utc);
    record_put(record, "tool", product_name);
    record_put(record, "version", package_version);
    record_put(record, "command",
               fmt::format("clone --from {} --to {}", request.source, request.target));
    // A machine or user name that cannot be read is recorded as an empty string; it does not stop
    // the review.
    record_put(record, "machine", h.computer_name().value_or(""));
    record_put(record, "user", h.user_name().value_or(""));
    record_put(record, "process_id", h.process_id());
    // Wall-clock text and steady clock are taken together. The text names the moment, and the
    // steady clock allows durations that a change of the system time cannot distort.
    // `set_run_start` gets the same pair, so the record and the run's view share one start.
    record.start = RunStart{local_stamp(), std::chrono::steady_clock::now()};
    set_run_start(record.start);
    trace(fmt::format("clone_plan from={} to={} dry_run={}", request.source, request.target,
                      request.dry_run));
    return record;
}

// The disk's card with its partition table; a layout that could not be read counts as a disk
// that could not be opened, since no table would be a guess.
std::expected<DiskIdentity, int> open_disk(AuditRecord& record, std::uint32_t number,
                                           std::string_view code) {
    auto disk = query_disk(number);
    std::string error;
    if (!disk)
        error = disk.error().error.message();
    else if (disk->table_error)
        error = *disk->table_error;
    else
        return std::move(*disk);
    say(fmt::format("error: could not open disk:{}: {}", number, error));
    return Ended(end_run(record, code, error, error));
}

// What the review shows under SOURCE for an image, and what the record keeps of it.
struct ImageDescription {
    std::string report;
    AuditRecord record;
};

std::expected<ImageDescription, int> open_own_image(AuditRecord& record, ReviewedSource& source,
                                                    const DetectedImage& detected) {
    // Reads the image through the program's own reader, without attaching anything. Size, sector
    // size and allocated ranges are all taken from the reader before it moves into `source`, which
    // keeps it for the copy.
    auto reader = open_detected_image(detected);
    if (!reader) return Ended(end_with_error(record, "source-unreadable", reader.error().message));
    auto allocated = (*reader)->allocated_ranges();
    if (!allocated) {
        return Ended(end_with_error(record, "source-unreadable",
                                    could_not_be_read(detected.file, allocated.error()).message));
    }
    const std::uint64_t size = (*reader)->size();
    // What the partition table proves, where the format records nothing: the sector rules and
    // the layout check then see a 4Kn disk as one.
    const std::uint32_t sector = image_sector_size(**reader);
    // No disk number is given, as the image is not attached. The one sector size found serves as
    // both logical and physical, and the end of the allocated data goes along for judging the
    // target.
    source.safety = ImageFileSource{detected.path, size, {sector, sector}, std::nullopt,
                                    data_end(*allocated)};
    source.reader = std::move(*reader);
    return ImageDescription{image_report(detected, size, sector, *allocated),
                            image_record(detected, size, sector, *allocated)};
}

std::expected<ImageDescription, int> attach_virtual_disk(AuditRecord& record,
                                                         ReviewedSource& source,
                                                         const DetectedImage& detected) {
    // The headers are read before attaching, so a differencing image is refused without being
    // attached at all.
    auto headers = read_headers(detected.file);
    if (!headers)
        return Ended(end_with_error(record, "source-unreadable", headers.error().message));
    // Refused from its own headers, whether or not its parent can still be found.
    if (headers->depends_on_parent()) {
        say("");
        say(fmt::format("refused: {} depends on a parent image.", detected.path));
        say("Only the changes since that parent are in this file, so");
        say("restoring it alone would not produce a working disk.");
        return Ended(end_run(record, "refused-differencing-image", std::nullopt));
    }
    auto attached = attach_read_only(detected.file);
    if (!attached)
        return Ended(end_with_error(record, "source-attach-failed", attached.error().message));
    // A missing logical sector size counts as 512, and a missing physical one as the logical size:
    // headers with neither give 512/512, headers with only a logical 4096 give 4096/4096.
    const std::uint32_t logical = headers->logical_sector_size.value_or(512);
    source.safety = ImageFileSource{detected.path,
                                    headers->virtual_size.value_or(0),
                                    {logical, headers->physical_sector_size.value_or(logical)},
                                    attached->disk_number()};
    // The attachment moves into `source`, so the virtual disk stays attached after this function
    // returns. Its disk number had to be read above, before the move.
    source.attached = std::move(*attached);
    return ImageDescription{header_report(detected.path, *headers),
                            virtual_disk_record(detected.path, *headers)};
}

std::expected<ImageDescription, int> open_image_source(AuditRecord& record,
                                                       ReviewedSource& source) {
    auto detected = detect_image_format(source.endpoint.path);
    if (!detected)
        return Ended(end_with_error(
            record, "source-unreadable",
            detected.error().message + missing_drive_advice(source.endpoint.path).value_or("")));
    // Stored before the branch, so the detected format is known to later code whichever way the
    // image is opened.
    source.image = *detected;
    // VHD and VHDX are attached read-only as virtual disks; the other formats go to the program's
    // own readers.
    if (detected->format == ImageFormat::Vhd || detected->format == ImageFormat::Vhdx)
        return attach_virtual_disk(record, source, *detected);
    return open_own_image(record, source, *detected);
}

void show_review(const ReviewResult& r, const std::optional<ImageDescription>& image) {
    say("");
    say(fmt::format("SOURCE  {}", r.source.display));
    // The caller fills either `image` or `source.disk`, never both, so without an image
    // description the disk can be dereferenced.
    if (image)
        say_report(image->report);
    else
        say_report(identity_card(*r.source.disk, r.volumes, r.hosts, r.bitlocker));
    say("");
    if (r.target.disk) {
        say(fmt::format("TARGET  disk:{}   *** WOULD BE ENTIRELY OVERWRITTEN ***",
                        r.target.disk->number));
        say("");
        say_report(identity_card(*r.target.disk, r.volumes, r.hosts, r.bitlocker));
    } else {
        say(fmt::format("TARGET  {}", r.target.display));
        say("");
        say("  New file. An existing path is refused, not overwritten.");
    }
}

}  // namespace

ReviewOutcome review_clone(const CloneRequest& request, DiskPlanBuilder& plan_builder) {
    ReviewResult r;
    r.record = open_record(request);
    AuditRecord& record = r.record;

    r.source.endpoint = parse_endpoint(request.source);
    r.source.display = endpoint_display(r.source.endpoint);
    std::optional<ImageDescription> image;
    if (r.source.endpoint.disk) {
        auto disk = open_disk(record, *r.source.endpoint.disk, "source-unavailable");
        if (!disk) return disk.error();
        r.source.safety = DiskSource{disk->number,
                                     disk->size_bytes,
                                     {disk->logical_sector_bytes, disk->physical_sector_bytes}};
        r.source.disk = std::move(*disk);
    } else {
        auto described = open_image_source(record, r.source);
        if (!described) return described.error();
        image = std::move(*described);
    }
    r.volumes = list_volumes();
    r.hosts = host_disks(r.volumes);
    r.bitlocker = read_bitlocker();

    r.target.endpoint = parse_endpoint(request.target);
    r.target.display = endpoint_display(r.target.endpoint);
    if (r.target.endpoint.disk) {
        auto disk = open_disk(record, *r.target.endpoint.disk, "target-unavailable");
        if (!disk) return disk.error();
        r.target.disk = std::move(*disk);
        r.target.merge_gap = merge_gap(std::nullopt);
    } else {
        r.target.merge_gap = merge_gap(std::optional<std::string_view>(r.target.endpoint.path));
    }

    record_put(record, "dry_run", request.dry_run);
    record_put(record, "flags", text_list(request.override_flags));
    record_put(record, "source", image ? image->record : disk_record(*r.source.disk));
    record_put(record, "target",
               r.target.disk ? AuditValue(disk_record(*r.target.disk))
                             : AuditValue(r.target.endpoint.path));

    show_review(r, image);
    if (request.resume) {
        record_put(record, "resumed_from", request.resume->ledger.run);
        if (auto refused = resume_refusal(*request.resume, r)) {
            say_resume_refused(request.resume->ledger, *refused);
            return end_run(record, "refused", *refused);
        }
    }
    if (r.source.disk) {
        const auto notice =
            encrypted_source_notice(volumes_on_disk(r.volumes, r.source.disk->number), r.bitlocker);
        if (!notice.empty()) {
            say_lines(notice);
            record_put(record, "source_encrypted", true);
        }
    }

    SafetyVerdict verdict;
    std::optional<std::uint32_t> own_source_disk;
    if (r.target.disk) {
        verdict = judge_target(r.source.safety, *r.target.disk, r.volumes, r.hosts,
                               protected_identities(r.hosts, r.source.safety));
    } else if (r.source.disk) {
        // Judged by the full path, so a relative path or one through ".." is placed where the
        // file will really be.
        const std::string& given = r.target.endpoint.path;
        const auto hosting =
            disks_hosting(r.volumes, sys::host().full_path_name(given).value_or(given));
        if (hosting && std::ranges::find(*hosting, r.source.disk->number) != hosting->end())
            own_source_disk = r.source.disk->number;
    }
    if (auto refused = refusal(own_source_disk, verdict, request.override_flags)) {
        say_lines(refused->lines);
        return end_run(record, "refused", text_list(refused->texts));
    }

    say_lines(plan_lines(r.source.display, r.target.endpoint,
                         r.target.disk ? volumes_on_disk(r.volumes, r.target.disk->number)
                                       : std::vector<VolumeInfo>{},
                         request.override_flags, verdict.clearable));
    if (r.source.disk) {
        auto built =
            plan_builder.build(request, *r.source.disk, r.volumes, r.target.merge_gap, record);
        if (!built) {
            say("");
            say(fmt::format("error: {}", built.error()));
            return end_run(record, "failed", built.error());
        }
    }

    if (request.resume) {
        say("");
        say(resuming_line(request.resume->ledger));
    }
    if (request.dry_run) {
        say("");
        say("--dry-run: stopped before confirmation. No changes were made.");
        return end_run(record, "dry-run", std::nullopt);
    }
    if (r.target.disk) {
        if (!confirm_target(*r.target.disk, request.yes, request.target_serial)) {
            say("");
            say("Not confirmed. No changes were made.");
            return end_run(record, "not-confirmed", std::nullopt);
        }
        r.confirmed = true;
    }
    return r;
}

}  // namespace kd
