// What the file browser asks about drives, servers, folders and image files. Every answer that
// may come from another machine arrives within the probing time limit; a failure carries the
// message to show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/browser/probe.h"

namespace kd {

struct PathAnswer {
    enum Kind { Folder, File, Unreadable, NoAnswer };
    Kind kind = Unreadable;
    std::string message;  // Unreadable and NoAnswer: what to show
};

struct DriveEntry {
    std::string root;         // "C:\"
    std::string description;  // kind, label, network path, free space
};

struct ShareEntry {
    std::string unc;  // "\\host\name"
    std::string name;
    std::string remark;  // "share" when the server gave none
};

class BrowserQuestions {
  public:
    virtual ~BrowserQuestions() = default;
    virtual PathAnswer probe_path(const std::string& path) = 0;
    virtual std::vector<DriveEntry> list_drives() = 0;
    // The browsable shares, or the message for a time-out, an error or no share at all.
    virtual std::expected<std::vector<ShareEntry>, std::string> list_shares(
        const std::string& host) = 0;
    // The entries of a folder, or the message.
    virtual std::expected<std::vector<FolderEntry>, std::string> list_folder(
        const std::string& path) = 0;
    // An image row's description: its format and virtual size, or its file size when it
    // cannot be opened.
    virtual std::string describe_image(const std::string& path, std::uint64_t file_size) = 0;
    // Opens a chosen source image: its short description, or the error text.
    virtual std::expected<std::string, std::string> open_image(const std::string& path) = 0;
};

}  // namespace kd
