/*
 * Builds the errors that target preparation can end with, pairing a kind for the calling code with
 * finished text for the console. The functions share no state and call nothing that changes the
 * disk. Each is called at the point of failure in prepare_target or its helpers, and the texts
 * that say nothing has been written rely on those points coming before the writer is handed out.
 */
#include "core/volume/prepare_error.h"

#include <fmt/format.h>

namespace kd {

// Each objection ends with its own newline, so the text does too; an empty list leaves just the
// heading line.
PrepareError refused_on_recheck(const std::vector<Objection>& objections) {
    std::string text = "refused by a safety rule after re-checking:\n";
    for (const Objection& o : objections)
        text += fmt::format("  - {}\n", o.text);
    return {PrepareError::Kind::RefusedOnRecheck, std::move(text)};
}

// The number can come from the re-check's own open failure, so it need not be the target's.
PrepareError disk_will_not_open(std::uint32_t number, const Error& error) {
    return {PrepareError::Kind::DiskWillNotOpen,
            fmt::format("disk:{} could not be opened: {}", number, error.message())};
}

// Covers both a volume that could not be opened and one that refused the lock.
PrepareError volume_will_not_lock(std::string_view label, const Error& error) {
    return {PrepareError::Kind::VolumeWillNotLock,
            fmt::format("volume {} would not lock: {}. Something still has it open; nothing has "
                        "been written.",
                        label, error.message())};
}

PrepareError volume_will_not_dismount(std::string_view label, const Error& error) {
    return {PrepareError::Kind::VolumeWillNotDismount,
            fmt::format("volume {} locked but would not dismount: {}", label, error.message())};
}

PrepareError will_not_go_offline(std::uint32_t number, const Error& error) {
    return {PrepareError::Kind::WillNotGoOffline,
            fmt::format("disk:{} would not go offline: {}", number, error.message())};
}

// The number is passed twice, for the first line and for the diskpart advice.
PrepareError write_protected(std::uint32_t number, const Error& error) {
    return {PrepareError::Kind::WriteProtected,
            fmt::format("disk:{} is write protected: {}"
                        "\nWindows sets the read-only attribute on a disk whose GPT identity "
                        "\nduplicates another disk on the system. Clearing it was attempted and "
                        "did \nnot hold, so something else is enforcing it: a write-protect "
                        "switch on the \nenclosure, or policy. Nothing has been written.\nTo "
                        "clear it manually, from an elevated prompt: diskpart, select disk \n{}, "
                        "attributes disk clear readonly",
                        number, error.message(), number)};
}

// `what` starts the sentence, so pass a noun phrase.
PrepareError identity_changed(std::string_view what) {
    return {PrepareError::Kind::IdentityChanged,
            fmt::format("{} changed between the safety check and locking the target. Nothing has "
                        "been written.",
                        what)};
}

}  // namespace kd
