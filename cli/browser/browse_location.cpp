/*
 * Works out, from path text, where the browser goes when it moves up and how places are named.
 * Climbing from a folder ends at a drive's root or a share's root; the first leads to the drive
 * list, the second to the server and from there to the drive list. Backslash and slash count alike
 * as separators throughout.
 */
#include "cli/browser/browse_location.h"

#include "core/diag/exe_info.h"

namespace kd {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Takes "C:", "C:\" and "c:/", but not "C:x" or "C:\x".
bool is_drive_root(std::string_view p) {
    return p.size() >= 2 && p.size() <= 3 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
           (p.size() == 2 || is_separator(p[2]));
}

bool starts_unc(std::string_view p) {
    return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

// Text made of separators alone becomes empty, which callers check for. The result points into the
// text passed in.
std::string_view without_trailing_separators(std::string_view p) {
    while (!p.empty() && is_separator(p.back()))
        p.remove_suffix(1);
    return p;
}

// For "\\host\share" (trailing separators allowed): the host; nothing for anything deeper.
std::optional<std::string> share_root_host(std::string_view p) {
    if (!starts_unc(p)) return std::nullopt;
    // "\\srv\data\" becomes "srv\data", which splits into host "srv" and share "data". "\\srv" has
    // no separator left and "\\srv\data\x" has one too many, so both give nothing.
    std::string_view rest = without_trailing_separators(p.substr(2));
    const auto sep = rest.find_first_of("\\/");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view share = rest.substr(sep + 1);
    if (share.empty() || share.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, sep));
}

}  // namespace

std::string BrowseLocation::shown() const {
    switch (kind) {
        case ThisPc:
            return "This PC";
        case Host:
            return "\\\\" + text;
        case Path:
            return text;
    }
    return text;
}

BrowseLocation parent_of(const BrowseLocation& location) {
    switch (location.kind) {
        case BrowseLocation::ThisPc:
        case BrowseLocation::Host:
            return BrowseLocation::this_pc();
        case BrowseLocation::Path:
            break;
    }
    const std::string& p = location.text;
    if (is_drive_root(p) || without_trailing_separators(p).empty())
        return BrowseLocation::this_pc();
    // Asked before the general step up, because the level above a share is a server, not a folder:
    // "\\srv\data" leads to the host "srv".
    if (auto host = share_root_host(p)) return BrowseLocation::host(*host);
    auto up = parent_folder(without_trailing_separators(p));
    if (!up) return BrowseLocation::this_pc();
    return BrowseLocation::folder(*up);
}

std::string parent_description(const BrowseLocation& parent) {
    if (parent.kind != BrowseLocation::Path) return parent.shown();
    const std::string_view p = without_trailing_separators(parent.text);
    // "D:\Films\" gives "Films" and "\\srv\data" gives "data"; "D:\" has no name after its
    // separator and is shown whole.
    const auto sep = p.find_last_of("\\/");
    if (p.empty() || sep == std::string_view::npos || sep + 1 == p.size() ||
        is_drive_root(parent.text))
        return parent.text;
    return std::string(p.substr(sep + 1));
}

std::optional<std::string> server_only(std::string_view text) {
    if (!starts_unc(text)) return std::nullopt;
    const std::string_view rest = without_trailing_separators(text.substr(2));
    // "\\" alone names no server, and a separator left inside means that a share follows.
    if (rest.empty() || rest.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

std::string normalise_path(std::string_view text) {
    // A drive's root keeps its separator, since "D:" alone means the drive's current folder on
    // Windows. "D:\\" is too long to count as a root at first, so it is trimmed to "D:" and gets
    // one separator back further down. "C:\Films\" becomes "C:\Films", and empty text stays empty.
    if (text.size() == 2 && is_drive_root(text)) return std::string(text) + "\\";
    if (is_drive_root(text)) return std::string(text);
    const std::string_view trimmed = without_trailing_separators(text);
    if (trimmed.empty()) return std::string(text.substr(0, 1));  // "/" stays the root
    if (trimmed.size() == 2 && is_drive_root(trimmed)) return std::string(trimmed) + "\\";
    return std::string(trimmed);
}

// Empty text and ".." pass as well, so a caller that treats them differently must test for them
// itself.
bool is_bare_name(std::string_view text) {
    return text.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace kd
