/*
 * Builds the object a clone writes through and takes it from first write to final state. A target
 * is filled in one of three ways: an image writer of the program's own, a virtual disk attached to
 * the system and written as a disk, or a lease on a physical disk. The copy writes through `sink`,
 * the layout check may swap the finished writer for a reader, and an image then ends in `publish`
 * or `discard`, a disk in `finish_disk`. An empty `format_` marks a disk, and the ending calls
 * rely on the caller choosing by it.
 */
#include "cli/clone/clone_target.h"

#include <fmt/format.h>

#include "cli/clone/clone_endings.h"
#include "cli/console/screen.h"
#include "cli/progress/progress_reporter.h"
#include "core/diag/size_text.h"
#include "core/image/continue_image.h"
#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "core/image/partial_image.h"
#include "core/vdisk/attached_disk_sink.h"
#include "core/vdisk/virtual_disk.h"

namespace kd {
namespace {

// A finished image opened again by its reader, read where the layout check reads a target.
class ReopenedImage final : public ImageWriter {
  public:
    explicit ReopenedImage(std::unique_ptr<ImageSource> reader) : reader_(std::move(reader)) {}
    Result<void> write_at(std::uint64_t, std::span<const std::byte>) override {
        return fail(win32_error(19));  // ERROR_WRITE_PROTECT: it is only read
    }
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return reader_->read_at(offset, buffer);
    }
    std::uint64_t size() const override { return reader_->size(); }
    std::uint32_t sector_size() const override { return reader_->sector_size(); }
    Result<void> finish() override { return {}; }
    // The file's own tables say what it holds: verification reads nothing where neither the
    // source nor the file holds data.
    AllocatedRanges allocated_ranges() override {
        // A failed query becomes "no ranges known", so an error here is not passed on to the
        // caller.
        auto ranges = reader_->allocated_ranges();
        return ranges ? std::move(*ranges) : std::nullopt;
    }

  private:
    std::unique_ptr<ImageSource> reader_;
};

// Whether a format's files say what the disk's sector size is. In the others (qcow2, VMDK, raw,
// Parallels, a fixed VHD) the disk's partition table is all that tells a 4Kn disk.
bool records_sector_size(ImageFormat format) {
    return format == ImageFormat::Vhdx || format == ImageFormat::Vhd ||
           format == ImageFormat::Vdi;
}

// Turns the request's format choice into the option text that the format choosers take; nothing
// when the request names no format. Creating and continuing an image both go through it, so the
// same request leads to the same choice.
std::optional<std::string_view> format_option(const CloneRequest& request) {
    if (!request.format) return std::nullopt;
    switch (*request.format) {
        case FormatOverride::VhdFixed:
            return format_option_vhd_fixed;
        case FormatOverride::VmdkFlat:
            return format_option_vmdk_flat;
        case FormatOverride::VmdkStream:
            break;
    }
    return format_option_vmdk_stream;
}

}  // namespace

// The pointer is borrowed and stays owned by this object. It is null before anything was opened,
// after `finish_disk`, and once the writer was closed.
ImageSink* RunTarget::sink() {
    if (lease_) return lease_->writer.get();
    return writer_.get();
}

// For an image with its own writer this is a one-way step: the writer is gone even when a check
// below fails, and `sink` then returns null. Call it only when nothing more is to be written.
std::expected<ImageSink*, std::string> RunTarget::reopened_for_check() {
    // Disks, and images the virtual disk service keeps attached, are read where they were
    // written.
    if (!format_ || attached_) return sink();
    // The finished writer is done with: its index would only sit beside the reader's.
    writer_.reset();
    auto detected = detect_image_format(partial_path(), true);
    if (!detected)
        return std::unexpected(fmt::format("it will not open: {}", detected.error().message));
    // The format is compared before a reader is opened, so a file taken for another format is
    // never read as the copy.
    if (detected->format != *format_)
        return std::unexpected(fmt::format("it will not identify: {} was read as {}", path_,
                                           display_name(detected->format)));
    auto reader = open_detected_image(*detected, partial_suffix);
    if (!reader)
        return std::unexpected(fmt::format("it will not open: {}", reader.error().message));
    // Compared with the size kept when the image was created or continued, so a reader that sees a
    // shorter or longer disk ends the check before any layout is read.
    if ((*reader)->size() != virtual_size_)
        return std::unexpected(
            fmt::format("it reports {} where the source is {}", (*reader)->size(), virtual_size_));
    // Kept as a member because the caller gets a bare pointer; it is valid until `close`, which
    // `publish` and `discard` both call.
    reopened_ = std::make_unique<ReopenedImage>(std::move(*reader));
    return reopened_.get();
}

TargetFinish RunTarget::finish_disk(bool online_after) {
    // Needs a held lease, so it is for disk targets only and can run once.
    TargetFinish finish =
        finish_target(std::move(*lease_), online_after, [](std::string_view line) { say(line); });
    // Moving from the lease leaves the optional engaged; the reset makes `sink` return null
    // instead of looking into a moved-from lease.
    lease_.reset();
    return finish;
}

std::string RunTarget::partial_path() const {
    return partial_name(path_);
}

// Can be called repeatedly: with nothing open it does nothing and succeeds. The attachment is
// dropped even when detaching failed, so only the first call reports that failure.
Result<void> RunTarget::close() {
    reopened_.reset();
    writer_.reset();
    Result<void> detached;
    if (attached_) detached = attached_->detach();
    attached_.reset();
    return detached;
}

// For images only, as it reads `format_`. Closing comes first because the rename must not meet the
// image's own open handles; when either step fails, the final name has not been reported as given.
std::expected<void, std::string> RunTarget::publish() {
    if (auto closed = close(); !closed)
        return std::unexpected(fmt::format("{} could not be detached: {}", partial_path(),
                                           closed.error().message()));
    if (auto named = publish_partial_image(*format_, path_); !named)
        return std::unexpected(fmt::format("{} could not be renamed to {}: {}", partial_path(),
                                           path_, named.error().message()));
    return {};
}

// The result of closing is dropped: removal is tried regardless, and its failure is the one the
// user hears about.
std::expected<void, std::string> RunTarget::discard() {
    (void)close();
    if (auto removed = discard_partial_image(*format_, path_); !removed)
        return std::unexpected(fmt::format("{} could not be removed: {}", partial_path(),
                                           removed.error().message()));
    return {};
}

std::expected<RunTarget, std::string> create_image_target(const CloneRequest& request,
                                                          const ReviewResult& r) {
    const std::string& path = r.target.endpoint.path;
    const std::uint64_t size = source_size(r.source.safety);
    const SourceSectors sectors = source_sectors(r.source.safety);
    say("");
    say(creating_image_line(path));
    RunTarget target;
    target.path_ = path;
    const auto own = choose_own_image_format(path, format_option(request));
    // Path and format must be set before the first possible failure, because `failed` calls
    // `discard`, which uses both.
    target.format_ = target_image_format(path, format_option(request));
    // A creation that fails part way removes what it made, never what was there before.
    bool was_there = false;
    // Looked up before anything is created. An image may consist of several entries, and one
    // leftover is enough: if the first of two partial files exists and the second does not,
    // `was_there` is true and a failure removes neither.
    for (const std::string& entry : image_entries(*target.format_, path))
        was_there = was_there || path_exists(partial_name(entry));
    const auto failed = [&](std::string text) -> std::expected<RunTarget, std::string> {
        if (!was_there) (void)target.discard();
        return std::unexpected(std::move(text));
    };
    if (own) {
        auto created = create_image(*own, path, size, sectors.logical, true, request.compress);
        if (!created) return failed(created.error().message);
        for (const std::string& line : creation_report(*created))
            say(line);
        // A 4096-byte source written as qcow2 gets the note; a 512-byte source, or a VHDX, does
        // not.
        if (sectors.logical == 4096 && !records_sector_size(*own)) {
            say(fmt::format("  This disk has 4096-byte sectors, which a {} image does not record:",
                            display_name(*own)));
            say("  it restores only onto a disk of 4096-byte sectors, and a VM must present");
            say("  it with 4096-byte sectors.");
        }
        // Taken from the writer rather than from `size`, so the later reopening is measured
        // against what was really made.
        target.virtual_size_ = created->virtual_size;
        target.writer_ = std::move(created->sink);
        return target;
    }
    auto attached = create_and_attach(path, size, sectors.logical, sectors.physical, true);
    if (!attached) return failed(attached.error().message);
    say(dynamic_image_report_line);
    // Handed to the target before the disk is opened, so that a failure on the next step detaches
    // the image before removing it.
    target.attached_ = std::move(*attached);
    auto sink = open_attached_disk_sink(target.attached_->disk_number(), size, sectors.logical);
    if (!sink) return failed(sink.error().message());
    target.virtual_size_ = size;
    target.writer_ = std::move(*sink);
    return target;
}

// A VHD or VHDX the interrupted run wrote through the virtual disk service, attached again and
// written as the disk it becomes; where that run may have written counts as holding data.
std::expected<RunTarget, std::string> continue_attached_target(const ReviewResult& r,
                                                               const ResumeLedger& ledger,
                                                               ImageFormat format) {
    const std::string& path = r.target.endpoint.path;
    const std::uint64_t size = source_size(r.source.safety);
    RunTarget target;
    target.path_ = path;
    target.format_ = format;
    target.virtual_size_ = size;
    // Failures from here on return without `discard`, so the partial image and the work in it stay
    // on disk.
    auto attached = attach_for_writing(partial_name(path));
    if (!attached) return std::unexpected(attached.error().message);
    target.attached_ = std::move(*attached);
    auto sink = open_attached_disk_sink(target.attached_->disk_number(), size,
                                        source_sectors(r.source.safety).logical);
    if (!sink) return std::unexpected(sink.error().message());
    // Marks each recorded chunk, then the stretch from the frontier to the fence, cut at the
    // disk's end. With a size of 150, a frontier of 100 and a fence of 164, the stretch is 100 to
    // 150; with a fence of 80 it is 100 to 100, which is empty.
    for (const LedgerChunk& c : ledger.chunks)
        (*sink)->may_hold_data(c.target_offset, c.target_offset + c.length);
    (*sink)->may_hold_data(ledger.frontier, std::min(size, std::max(ledger.frontier, ledger.fence)));
    target.writer_ = std::move(*sink);
    return target;
}

std::expected<RunTarget, std::string> continue_image_target(const CloneRequest& request,
                                                            const ReviewResult& r,
                                                            const ResumeLedger& ledger) {
    const std::string& path = r.target.endpoint.path;
    say("");
    say(fmt::format("Continuing {} ...", partial_name(path)));
    const auto own = choose_own_image_format(path, format_option(request));
    const ImageFormat format = target_image_format(path, format_option(request));
    // Tested before the two ways part, so an attached image needs the recorded writer state too,
    // although only `continue_image` reads its value.
    if (!ledger.writer)
        return std::unexpected(fmt::format("{} cannot be continued by this version.",
                                           partial_name(path)));
    if (!own) return continue_attached_target(r, ledger, format);
    auto made = continue_image(*own, path, source_size(r.source.safety),
                               source_sectors(r.source.safety).logical, *ledger.writer,
                               request.compress);
    if (!made) return std::unexpected(made.error().message);
    RunTarget target;
    target.path_ = path;
    target.format_ = *own;
    target.virtual_size_ = made->virtual_size;
    target.writer_ = std::move(made->sink);
    return target;
}

// The reviewed target must be a disk, since `disk` is read without a test.
std::expected<RunTarget, std::string> prepare_disk_target(const CloneRequest& request,
                                                          const ReviewResult& r) {
    const std::string& from = r.source.display;
    const std::string& to = r.target.display;
    const std::uint32_t number = r.target.disk->number;
    show_step(from, to, "preparing the target", "lock and dismount the target's volumes");
    const SayLine say_line = [](std::string_view line) { say(line); };
    announce_target(number, say_line);
    show_step(from, to, "locking and dismounting the target's volumes",
              "take the target offline, then copy");
    PrepareRequest prepare;
    prepare.target = number;
    prepare.source = r.source.safety;
    prepare.override_flags = request.override_flags;
    // A copy of the disk as the review saw it, passed along with the number, which alone does not
    // describe the disk.
    prepare.reviewed = *r.target.disk;
    prepare.online_after = request.online_after;
    auto lease = prepare_target(
        prepare, say_line,
        [&](std::string_view step, std::string_view next) { show_step(from, to, step, next); });
    if (!lease) {
        say_text(lease.error().message);
        return std::unexpected(lease.error().message);
    }
    RunTarget target;
    // Only the lease is set: with `format_` empty the target counts as a disk, and `sink` hands
    // out the lease's writer.
    target.lease_ = std::move(*lease);
    return target;
}

}  // namespace kd
