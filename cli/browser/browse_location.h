// Where the file browser stands: the drive list, a server's shares, or a folder; and the path
// rules it walks by (local drives, \\server\share paths, and folders below either).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd {

struct BrowseLocation {
    enum Kind { ThisPc, Host, Path };
    Kind kind = ThisPc;
    std::string text;  // the server's name for Host, the folder's path for Path

    static BrowseLocation this_pc() { return {ThisPc, {}}; }
    static BrowseLocation host(std::string name) { return {Host, std::move(name)}; }
    static BrowseLocation folder(std::string path) { return {Path, std::move(path)}; }

    // "This PC", "\\server", or the folder's path.
    std::string shown() const;
    friend bool operator==(const BrowseLocation&, const BrowseLocation&) = default;
};

// One level up: a drive's root leads to the drive list, a share's root to its server's shares,
// any other folder to the folder that holds it.
BrowseLocation parent_of(const BrowseLocation& location);

// How a parent row names where it leads: "This PC", "\\server", or the folder's last name
// (its whole path when it has none, as a drive's root).
std::string parent_description(const BrowseLocation& parent);

// The server of a text that names nothing but a server ("\\host", "\\host\", "//host/").
std::optional<std::string> server_only(std::string_view text);

// A typed path made ready to ask about: "D:" becomes "D:\", separators at the end are dropped
// except a root's own.
std::string normalise_path(std::string_view text);

// A name without \, / or :, which stands for an entry of the current folder.
bool is_bare_name(std::string_view text);

}  // namespace kd
