/*
 * Adapts the probing functions and the image readers to the answers the browser expects, turning
 * failures into text for the operator. Paths, shares, folders and images are asked with a
 * deadline, while drives are asked directly on the calling thread. Image work runs wholly inside
 * the worker's lambda, which hands back only finished text, so no reader outlives its question.
 */
#include "cli/browser/host_questions.h"

#include <fmt/format.h>

#include "cli/browser/drive_list.h"
#include "cli/browser/probe_messages.h"
#include "cli/browser/probe_worker.h"
#include "core/diag/size_text.h"
#include "core/image/image_detection.h"

namespace kd {

PathAnswer HostQuestions::probe_path(const std::string& path) {
    // The kd:: is needed here and in list_drives and list_folder: without it the name would find
    // the member itself instead of the free function.
    const ProbeResult answer = kd::probe_path(path);
    switch (answer.kind) {
        case ProbeResult::Kind::Folder:
            return {PathAnswer::Folder, {}};
        case ProbeResult::Kind::File:
            return {PathAnswer::File, {}};
        case ProbeResult::Kind::Unreadable:
            return {PathAnswer::Unreadable, error_message(path, answer.error)};
        case ProbeResult::Kind::NoAnswer:
            break;
    }
    return {PathAnswer::NoAnswer, timeout_message(path)};
}

std::vector<DriveEntry> HostQuestions::list_drives() {
    std::vector<DriveEntry> out;
    for (const DriveInfo& d : kd::list_drives())
        out.push_back({d.root, drive_description(d)});
    return out;
}

std::expected<std::vector<ShareEntry>, std::string> HostQuestions::list_shares(
    const std::string& host) {
    auto shares = probe_shares(host);
    if (!shares) return std::unexpected(shares.error().message);
    std::vector<ShareEntry> out;
    // Not const, because the strings are moved out of the local list.
    for (BrowsableShare& s : *shares)
        out.push_back({std::move(s.unc), std::move(s.name), std::move(s.remark)});
    return out;
}

std::expected<std::vector<FolderEntry>, std::string> HostQuestions::list_folder(
    const std::string& path) {
    auto entries = kd::list_folder(path);
    if (!entries) return std::unexpected(entries.error().message);
    return *entries;
}

// Reading an image's headers may touch the network too: asked within the same deadline. An
// image that opens shows its format and virtual size; one that does not, its file size.
std::string HostQuestions::describe_image(const std::string& path, std::uint64_t file_size) {
    // The lambda holds copies of its inputs, since a worker abandoned at the deadline may still be
    // running after this call has returned.
    auto described = ask_with_deadline(
        fmt::format("image {}", path),
        [path, file_size]() -> std::string {
            auto detected = detect_image_format(path);
            // The format is padded to 14 columns so that the sizes line up: "unrecognised", 12
            // letters, gets 2 spaces of padding plus the separating one.
            if (!detected)
                return fmt::format("{:<14} {} file", "unrecognised", size_text(file_size));
            if (auto reader = open_detected_image(*detected))
                return fmt::format("{:<14} {} disk", display_name(detected->format),
                                   size_text((*reader)->size()));
            return fmt::format("{:<14} {} file", display_name(detected->format),
                               size_text(file_size));
        },
        probe_deadline, waited_place(path));
    // The fallback is for a passed deadline; failures to detect or open the image already came
    // back as text.
    return described.value_or(fmt::format("{:<14} {} file", "no answer", size_text(file_size)));
}

std::expected<std::string, std::string> HostQuestions::open_image(const std::string& path) {
    using Opened = std::expected<std::string, std::string>;
    auto opened = ask_with_deadline(
        fmt::format("image {}", path),
        [path]() -> Opened {
            auto detected = detect_image_format(path);
            if (!detected) return std::unexpected(detected.error().message);
            auto reader = open_detected_image(*detected);
            if (reader)
                return fmt::format("{}, {} disk", display_name(detected->format),
                                   size_text((*reader)->size()));
            // VHD and VHDX are read through the virtual disk service once the run attaches
            // them; here their file is enough.
            if (reader.error().kind != ImageOpenError::Kind::AttachedByWindows)
                return std::unexpected(reader.error().message);
            // Reached only for AttachedByWindows. The size is the detected file length, so the
            // text says "file" where an opened image says "disk".
            return fmt::format("{}, {} file", display_name(detected->format),
                               size_text(detected->length));
        },
        probe_deadline, waited_place(path));
    // An empty outer value is the timeout; the inner expected carries either the image's text or
    // the message of the step that failed.
    if (!opened) return std::unexpected(timeout_message(path));
    return *opened;
}

}  // namespace kd
