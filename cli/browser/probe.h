// Questions about paths, shares and folders that may touch the network. Each is asked on a
// short-lived worker thread and waited for at most `probe_deadline`, so a dead network path never
// freezes the console; a worker that outlives its deadline is abandoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kd {

// How long the console waits for one answer. Tests pass a shorter deadline explicitly.
inline constexpr int probe_deadline_seconds = 6;
inline constexpr std::chrono::milliseconds probe_deadline{probe_deadline_seconds * 1000};

struct ProbeResult {
    enum class Kind {
        Folder,      // a directory that may be entered
        File,        // anything else: a file, or a directory that is a symbolic link or junction
        Unreadable,  // asking failed: `error` says why
        NoAnswer,    // no answer within the deadline
    };
    Kind kind = Kind::NoAnswer;
    Error error;  // Unreadable only
};

// One entry of a folder listing.
struct FolderEntry {
    std::string name;
    std::uint32_t attributes = 0;   // FILE_ATTRIBUTE_*
    std::uint32_t reparse_tag = 0;  // for a reparse point, else 0
    std::uint64_t size = 0;         // files only

    bool is_directory() const;
    // A symbolic link or junction (a reparse point whose tag has the name-surrogate bit).
    bool is_name_surrogate() const;
    // A directory that is not a name surrogate: one to offer as a folder.
    bool is_enterable_folder() const { return is_directory() && !is_name_surrogate(); }
};

// A share that may be browsed.
struct BrowsableShare {
    std::string unc;     // "\\host\share"
    std::string name;
    std::string remark;  // "share" when the server gives none
};

// A question that got no usable answer: the message to show the operator, and whether the
// deadline passed (else asking failed, or the answer was empty).
struct ProbeFailure {
    bool no_answer = false;
    std::string message;
};
template <class T>
using Probed = std::expected<T, ProbeFailure>;

// What the path is, from its metadata (a reparse point is not followed).
ProbeResult probe_path(const std::string& path, std::chrono::milliseconds deadline = probe_deadline);

// The shares of a host ("name", no backslashes) that may be browsed: its disk shares without
// the administrative ones, sorted by name. The failure message covers no answer, a refusal, and
// a host that offers nothing to browse.
Probed<std::vector<BrowsableShare>> probe_shares(const std::string& host,
                                                 std::chrono::milliseconds deadline = probe_deadline);

// The entries of a folder in the system's order ("." and ".." left out). The failure message is
// `timeout_message` or `error_message` for the path.
Probed<std::vector<FolderEntry>> list_folder(const std::string& path,
                                             std::chrono::milliseconds deadline = probe_deadline);

}  // namespace kd
