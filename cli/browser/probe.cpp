/*
 * Runs one system query per question on a worker and sorts the outcome into a timeout, a system
 * error or a converted answer. Each result of ask_with_deadline has two layers, tested in this
 * order: the outer one is empty when no answer came in time, the inner one holds the query's value
 * or its error. The lambdas copy their path or host, because an abandoned worker can outlive the
 * caller's string.
 */
#include "cli/browser/probe.h"

#include <fmt/format.h>

#include "cli/browser/probe_messages.h"
#include "cli/browser/probe_worker.h"
#include "core/remote/share_list.h"
#include "platform/sys.h"

namespace kd {

bool FolderEntry::is_directory() const {
    return (attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The tag counts only once the attributes say this is a reparse point. Symbolic links (0xA000000C)
// and junctions (0xA0000003) carry the bit 0x20000000; a reparse directory without it stays
// enterable.
bool FolderEntry::is_name_surrogate() const {
    return (attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag & sys::IO_REPARSE_TAG_NAME_SURROGATE_BIT) != 0;
}

ProbeResult probe_path(const std::string& path, std::chrono::milliseconds deadline) {
    auto answer = ask_with_deadline(
        fmt::format("metadata {}", path), [path] { return sys::host().file_attribute_data(path); },
        deadline, waited_place(path));
    if (!answer) return ProbeResult{ProbeResult::Kind::NoAnswer, {}};
    if (!*answer) return ProbeResult{ProbeResult::Kind::Unreadable, answer->error()};
    // A nameless entry borrows the folder listing's test, so a path and the same item in a listing
    // are judged enterable by one rule.
    const FolderEntry entry{{}, (*answer)->attributes, (*answer)->reparse_tag, 0};
    return ProbeResult{entry.is_enterable_folder() ? ProbeResult::Kind::Folder
                                                   : ProbeResult::Kind::File,
                       {}};
}

Probed<std::vector<BrowsableShare>> probe_shares(const std::string& host,
                                                 std::chrono::milliseconds deadline) {
    const std::string server = "\\\\" + host;
    auto answer = ask_with_deadline(
        fmt::format("shares {}", server), [host] { return list_shares(host); }, deadline,
        server);
    if (!answer) return std::unexpected(ProbeNotice{true, timeout_message(server)});
    if (!*answer) {
        return std::unexpected(ProbeNotice{
            false, fmt::format("{} could not be asked for its shares: {}", server,
                               answer->error().text)});
    }
    std::vector<BrowsableShare> shares;
    for (const ShareInfo& s : **answer) {
        if (s.administrative) continue;  // not offered for browsing
        // Host "nas" and share "data" give "\\nas\data".
        shares.push_back(BrowsableShare{fmt::format("{}\\{}", server, s.name), s.name,
                                        s.remark.empty() ? "share" : s.remark});
    }
    // Also reached when the server listed only administrative shares, so a successful result has
    // at least one share.
    if (shares.empty()) {
        return std::unexpected(ProbeNotice{
            false, fmt::format("{} offers no shares you can browse. Type the full {}\\share above "
                               "if you know it.",
                               server, server)});
    }
    return shares;
}

Probed<std::vector<FolderEntry>> list_folder(const std::string& path,
                                             std::chrono::milliseconds deadline) {
    auto answer = ask_with_deadline(
        fmt::format("read_dir {}", path), [path] { return sys::host().list_directory(path); },
        deadline, waited_place(path));
    if (!answer) return std::unexpected(ProbeNotice{true, timeout_message(path)});
    if (!*answer) return std::unexpected(ProbeNotice{false, error_message(path, answer->error())});
    // An empty folder is a success with no entries, unlike a host without shares to browse.
    std::vector<FolderEntry> entries;
    entries.reserve((*answer)->size());
    for (const sys::FindData& f : **answer)
        entries.push_back(FolderEntry{f.name, f.attributes, f.reparse_tag, f.size});
    return entries;
}

}  // namespace kd
