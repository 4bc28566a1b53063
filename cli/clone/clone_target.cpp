#include "cli/clone/clone_target.h"

#include <fmt/format.h>

#include "cli/clone/clone_endings.h"
#include "cli/console/screen.h"
#include "cli/progress/progress_reporter.h"
#include "core/diag/size_text.h"
#include "core/image/create_image.h"
#include "core/image/image_detection.h"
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

  private:
    std::unique_ptr<ImageSource> reader_;
};

std::optional<std::string_view> format_option(const CloneRequest& request) {
    if (!request.format) return std::nullopt;
    return *request.format == FormatOverride::VhdFixed ? format_option_vhd_fixed
                                                       : format_option_vmdk_flat;
}

}  // namespace

ImageSink* RunTarget::sink() {
    if (lease_) return lease_->writer.get();
    return writer_.get();
}

std::expected<ImageSink*, std::string> RunTarget::reopened_for_check() {
    // Disks, and images the virtual disk service keeps attached, are read where they were
    // written.
    if (!format_ || attached_) return sink();
    auto detected = detect_image_format(path_);
    if (!detected)
        return std::unexpected(fmt::format("it will not open: {}", detected.error().message));
    if (detected->format != *format_)
        return std::unexpected(fmt::format("it will not identify: {} was read as {}", path_,
                                           display_name(detected->format)));
    auto reader = open_detected_image(*detected);
    if (!reader)
        return std::unexpected(fmt::format("it will not open: {}", reader.error().message));
    if ((*reader)->size() != virtual_size_)
        return std::unexpected(
            fmt::format("it reports {} where the source is {}", (*reader)->size(), virtual_size_));
    reopened_ = std::make_unique<ReopenedImage>(std::move(*reader));
    return reopened_.get();
}

TargetFinish RunTarget::finish_disk(bool online_after) {
    TargetFinish finish =
        finish_target(std::move(*lease_), online_after, [](std::string_view line) { say(line); });
    lease_.reset();
    return finish;
}

void RunTarget::close() {
    reopened_.reset();
    writer_.reset();
    attached_.reset();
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
    if (auto own = choose_own_image_format(path, format_option(request))) {
        auto created = create_image(*own, path, size, sectors.logical);
        if (!created) return std::unexpected(created.error().message);
        for (const std::string& line : creation_report(*created))
            say(line);
        target.format_ = created->format;
        target.virtual_size_ = created->virtual_size;
        target.writer_ = std::move(created->sink);
        return target;
    }
    auto attached = create_and_attach(path, size, sectors.logical, sectors.physical);
    if (!attached) return std::unexpected(attached.error().message);
    say(dynamic_image_report_line);
    auto sink = open_attached_disk_sink(attached->disk_number(), size, sectors.logical);
    if (!sink) return std::unexpected(sink.error().message());
    target.format_ = target_extension(path) == "vhd" ? ImageFormat::Vhd : ImageFormat::Vhdx;
    target.virtual_size_ = size;
    target.attached_ = std::move(*attached);
    target.writer_ = std::move(*sink);
    return target;
}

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
    target.lease_ = std::move(*lease);
    return target;
}

}  // namespace kd
