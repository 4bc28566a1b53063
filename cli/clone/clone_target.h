// The target of a clone run: a new image created by its writer (or through the virtual disk
// service), or a physical disk prepared for writing. It owns what it opened, so every ending of
// the run closes the image, detaches it, and gives the disk its attributes back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/clone_request.h"
#include "cli/commands/clone_review.h"
#include "core/image/image_format.h"
#include "core/image/image_sink.h"
#include "core/vdisk/attached_image.h"
#include "core/volume/prepare_target.h"
#include "core/volume/target_lease.h"

namespace kd {

class RunTarget {
  public:
    RunTarget() = default;
    RunTarget(RunTarget&&) noexcept = default;
    RunTarget& operator=(RunTarget&&) noexcept = default;

    // What the copy writes to; nothing before a target was created or prepared.
    ImageSink* sink();
    bool is_image() const { return format_.has_value(); }
    std::optional<ImageFormat> format() const { return format_; }

    // What the layout check reads as the target: a finished image of the program's own
    // formats opened again by its reader (which must find the format and the size written),
    // else the target itself; the finished writer is closed first. The failure text completes
    // "the copy finished, but {}".
    std::expected<ImageSink*, std::string> reopened_for_check();

    // A disk target's final state: its attributes back, offline unless asked otherwise.
    TargetFinish finish_disk(bool online_after);

    // An image is written under its partial name (partial_image.h) until `publish`.
    const std::string& path() const { return path_; }
    std::string partial_path() const;
    // Closes (and detaches) the image, then gives it its final name. The failure text follows
    // "error: ".
    std::expected<void, std::string> publish();
    // Closes the image and removes it under its partial name; the failure text follows
    // "warning: ".
    std::expected<void, std::string> discard();

  private:
    friend std::expected<RunTarget, std::string> create_image_target(const CloneRequest&,
                                                                     const ReviewResult&);
    friend std::expected<RunTarget, std::string> prepare_disk_target(const CloneRequest&,
                                                                     const ReviewResult&);
    friend std::expected<RunTarget, std::string> continue_image_target(const CloneRequest&,
                                                                       const ReviewResult&,
                                                                       const ResumeLedger&);
    friend std::expected<RunTarget, std::string> continue_attached_target(const ReviewResult&,
                                                                          const ResumeLedger&,
                                                                          ImageFormat);

    std::string path_;
    std::optional<ImageFormat> format_;
    std::uint64_t virtual_size_ = 0;
    // Declared before the writer, so the writer's handle on the attached disk closes first.
    std::optional<AttachedImage> attached_;
    std::unique_ptr<ImageSink> writer_;
    std::optional<TargetLease> lease_;
    std::unique_ptr<ImageSink> reopened_;

    // Everything of the image closed: the writer's handle first, then the attachment.
    Result<void> close();
};

// Prints "Creating {} ..." and what the writer made; the failure text follows "error: ".
std::expected<RunTarget, std::string> create_image_target(const CloneRequest& request,
                                                          const ReviewResult& reviewed);

// Opens the partial image an interrupted run left, to write it further from the state its
// ledger recorded; prints "Continuing {} ..."; the failure text follows "error: ".
std::expected<RunTarget, std::string> continue_image_target(const CloneRequest& request,
                                                            const ReviewResult& reviewed,
                                                            const ResumeLedger& ledger);

// Locks, dismounts and takes the target disk offline, announcing each step; the failure has
// been printed and is returned as the run's detail.
std::expected<RunTarget, std::string> prepare_disk_target(const CloneRequest& request,
                                                          const ReviewResult& reviewed);

}  // namespace kd
