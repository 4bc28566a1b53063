#include "cli/commands/clone_request.h"

#include <fmt/format.h>

#include "cli/commands/endpoint.h"
#include "core/image/image_format.h"
#include "core/text/lower_case.h"
#include "core/text/shown_text.h"

namespace kd {

namespace {

// "disk:" followed by anything but a disk number is a mistyped disk, never a file to create.
std::optional<std::string> not_a_disk(const std::string& text) {
    // The prefix is tested on trimmed, lower-cased text, so " DISK:abc" is caught too. `disk:1`
    // parses as a disk and passes.
    if (!lower_case(trim_space(text)).starts_with("disk:") || parse_endpoint(text).disk)
        return std::nullopt;
    return fmt::format("{} names no disk: after disk: comes the disk's number as `list` shows "
                       "it (disk:0, disk:1, ...).",
                       shown_text(text));
}

// --compress needs a writer that compresses: qcow2, or the VMDK that --format vmdk-stream asks for.
std::optional<std::string> compress_refusal(const CloneCommand& c) {
    if (!c.compress || c.format == FormatOverride::VmdkStream) return std::nullopt;
    const bool disk = parse_endpoint(c.to).disk.has_value();
    // The format is taken from the target's name only for a file target without `--format`. In the
    // other cases it stays empty and the comparison below refuses `--compress`.
    const auto format =
        disk || c.format ? std::nullopt : choose_own_image_format(c.to, std::nullopt);
    if (format == ImageFormat::Qcow2) return std::nullopt;
    return std::string("--compress applies to a .qcow2 image target; for a compressed VMDK use "
                       "--format vmdk-stream.");
}

}  // namespace

Result<CloneRequest> build_clone_request(const CloneCommand& c) {
    for (const std::string* endpoint : {&c.from, &c.to}) {
        if (auto wrong = not_a_disk(*endpoint)) return fail(Error{0, *wrong});
    }
    if (auto refused = compress_refusal(c)) return fail(Error{0, *refused});
    CloneRequest r;
    if (c.allow_sector_change) r.override_flags.push_back("--allow-sector-change");
    if (c.allow_removable) r.override_flags.push_back("--allow-removable");
    if (c.allow_file_backed) r.override_flags.push_back("--allow-file-backed");
    auto exclusions = parse_exclusions(c.exclude);
    if (!exclusions) return fail(Error{0, exclusions.error()});
    r.exclusions = *exclusions;
    r.exclude_text = c.exclude;
    r.delta_passes = (c.delta_hold && c.delta == 0) ? 5 : c.delta;
    r.verify = !c.no_verify;
    r.source = c.from;
    r.target = c.to;
    r.format = c.format;
    r.compress = c.compress || c.format == FormatOverride::VmdkStream;
    r.dry_run = c.dry_run;
    r.yes = c.yes;
    r.target_serial = c.target_serial;
    r.read_back = c.read_back;
    r.hold = c.delta_hold;
    r.online_after = c.online_after;
    return r;
}

LedgerOptions ledger_options(const CloneRequest& r, std::uint64_t merge_gap) {
    LedgerOptions o;
    o.from = r.source;
    o.to = r.target;
    if (r.format) o.format = format_override_name(*r.format);
    o.compress = r.compress;
    o.exclude = r.exclude_text;
    o.delta = r.delta_passes;
    o.delta_hold = r.hold;
    o.verify = r.verify;
    o.read_back = r.read_back;
    o.online_after = r.online_after;
    o.merge_gap = merge_gap;
    return o;
}

}  // namespace kd
