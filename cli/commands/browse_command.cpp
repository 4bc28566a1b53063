/*
 * Searches a host's file shares for disk images and offers the result for selection.
 * `browse_command` lists the shares, turns the chosen ones into root paths, scans those and prints
 * what was found, then hands the images to `choose_image` if input is a console. The share list,
 * the folder listings and the header reads all go through `ask_with_deadline`, so an unanswered
 * question turns into a timeout message instead of a hang.
 */
#include "cli/commands/browse_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/browser/probe.h"
#include "cli/browser/probe_messages.h"
#include "cli/browser/probe_worker.h"
#include "cli/commands/browse_choice.h"
#include "cli/console/screen.h"
#include "cli/startup/exit_status.h"
#include "cli/startup/std_streams.h"
#include "core/diag/size_text.h"
#include "core/diag/version.h"
#include "core/remote/image_scan.h"
#include "core/remote/share_list.h"
#include "core/text/shown_text.h"
#include "core/text/lower_case.h"
#include "core/vdisk/image_headers.h"

namespace kd {
namespace {

// Not searched places shown in full; the rest are counted.
constexpr std::size_t not_searched_shown = 15;

// Strips backslashes from both ends, so `\\server\` becomes `server` and the callers can add their
// own prefix. Text of backslashes alone gives an empty string.
std::string bare_host(const std::string& host) {
    const std::size_t first = host.find_first_not_of('\\');
    if (first == std::string::npos) return {};
    const std::size_t last = host.find_last_not_of('\\');
    return host.substr(first, last - first + 1);
}

// Both sides are lower-cased, so `--share Backup` matches a share advertised as `BACKUP`.
bool named(const std::vector<std::string>& names, const std::string& share) {
    const std::string wanted = lower_case(share);
    return std::ranges::any_of(names,
                               [&](const std::string& n) { return lower_case(n) == wanted; });
}

// Every question to the network gets the deadline and the words of the file browser's probing:
// a server that never answers costs seconds, not the session.
Result<std::vector<sys::FindData>> list_with_deadline(const std::string& folder) {
    // The lambda holds its own copy of `folder`, so it does not depend on the caller's string if
    // the listing outlasts this call.
    auto answer = ask_with_deadline(
        fmt::format("read_dir {}", folder), [folder] { return sys::host().list_directory(folder); },
        probe_deadline);
    // There are two layers of failure: an empty answer means the deadline passed and is turned
    // into an error here, while an error from the listing itself is already inside the answer and
    // is passed on unchanged.
    if (!answer) return fail(Error{0, timeout_message(folder)});
    return std::move(*answer);
}

// The third line of an image: what its headers say, or why there is nothing to say.
std::string header_line(const FoundImage& image) {
    if (!image.kind.headers_read()) return "     no reader for this format yet";
    const std::string path = image.path;
    auto answer = ask_with_deadline(
        fmt::format("headers {}", path), [path] { return read_headers(path); }, probe_deadline);
    if (!answer) return fmt::format("     could not read headers: {}", timeout_message(path));
    auto& headers = *answer;
    if (!headers) return fmt::format("     could not read headers: {}", headers.error().message);
    // Each header field is optional; a missing one is shown as "(not reported)" and the text
    // function is called only for a field that has a value.
    const auto or_unknown = [](const auto& field, auto text) {
        return field ? text(*field) : std::string("(not reported)");
    };
    return fmt::format("     {} {}, virtual {}, {}",
                       or_unknown(headers->storage_type, storage_type_text),
                       or_unknown(headers->provider_subtype, provider_subtype_text),
                       or_unknown(headers->virtual_size, size_text),
                       headers->depends_on_parent() ? "NOT SELF-CONTAINED - needs its parent chain"
                                                    : "self-contained");
}

void say_images(const std::vector<FoundImage>& images) {
    say("");
    for (std::size_t i = 0; i < images.size(); ++i) {
        const FoundImage& image = images[i];
        // The number shown is the index plus one, and `choose_image` subtracts that one again, so
        // both have to be given the same list in the same order.
        say(fmt::format("{:>3}  {}", i + 1, shown_text(image.path)));
        say(fmt::format("     {:<20} file {}", image.kind.shown, size_text(image.size)));
        say(header_line(image));
    }
}

void say_not_searched(const std::vector<NotSearched>& places) {
    if (places.empty()) return;
    say("");
    say(fmt::format("Not searched ({}):", places.size()));
    // With 18 places the loop prints the first 15 and the line after it says "... and 3 more".
    for (std::size_t i = 0; i < places.size() && i < not_searched_shown; ++i)
        say(fmt::format("    {}  -  {}", shown_text(places[i].path), places[i].reason));
    if (places.size() > not_searched_shown)
        say(fmt::format("    ... and {} more", places.size() - not_searched_shown));
}

}  // namespace

int browse_command(const BrowseCommand& command) {
    return browse_command(command, directory_cap);
}

int browse_command(const BrowseCommand& command, std::size_t cap) {
    const std::string host = bare_host(command.host);
    say("");
    say(fmt::format("Host  {}", host));
    say("");
    const std::string server = "\\\\" + host;
    auto answered = ask_with_deadline(
        fmt::format("shares {}", server), [host] { return list_shares(host); }, probe_deadline);
    if (!answered) {
        say(fmt::format("error: {}", timeout_message(server)));
        return exit_status::failed;
    }
    auto& shares = *answered;
    if (!shares) {
        say(fmt::format("error: {}", shares.error().text));
        say("");
        say("If this is a workgroup host, store a credential for it first:");
        say(fmt::format("    cmdkey /add:{} /user:<name> /pass", host));
        return exit_status::failed;
    }
    // A host that answers with no shares is a finding, not a failure, so the status is success.
    if (shares->empty()) {
        say(fmt::format("No file shares are advertised by {}.", host));
        return exit_status::success;
    }

    const bool restricted = !command.shares.empty();
    std::vector<std::string> roots;
    say("Shares");
    for (const ShareInfo& s : *shares) {
        // Without `--share` each advertised share is scanned, administrative ones included. With
        // it, the others are still listed, unmarked, so the operator can see which names could
        // have been given.
        const bool scanned = !restricted || named(command.shares, s.name);
        // Host `nas` and share `backup` give the root `\\nas\backup`.
        if (scanned) roots.push_back(fmt::format("\\\\{}\\{}", host, s.name));
        say(fmt::format("  {} {:<20} {}{}", scanned ? '*' : ' ', shown_text(s.name),
                        s.administrative ? "[administrative] " : "", shown_text(s.remark)));
    }
    if (restricted) say("  (* = scanned; restricted by --share)");
    // Only a restricted run can get here without roots: the share list is not empty, and an
    // unrestricted run adds a root for each entry.
    if (restricted && roots.empty()) {
        say("error: no share matched --share. Names above are the ones on offer.");
        return exit_status::failed;
    }

    say("");
    say(fmt::format("Scanning {} share(s), up to {} levels deep...", roots.size(), command.depth));
    // The scan lists folders through `list_with_deadline`, so the deadline applies to one folder
    // at a time and not to the scan as a whole.
    const ImageScan scan = scan_for_images(roots, command.depth, cap, list_with_deadline);
    say(fmt::format("Visited {} directories, found {} image(s).", scan.visited,
                    scan.images.size()));
    say_not_searched(scan.not_searched);
    if (scan.images.empty()) {
        say("");
        say("No disk images found. Try --depth, or --share to widen the scan.");
        return exit_status::success;
    }
    say_images(scan.images);

    // With redirected input there is nobody to prompt, so the matching `inspect` commands are
    // printed instead and the run still counts as a success.
    if (!is_console(sys::StdHandle::Input)) {
        say("Run this from a terminal to choose an image interactively, or pass a");
        say("path straight to `inspect`:");
        for (const FoundImage& image : scan.images)
            say(fmt::format("    {} inspect \"{}\"", product_name, shown_text(image.path)));
        return exit_status::success;
    }
    return choose_image(scan.images);
}

}  // namespace kd
