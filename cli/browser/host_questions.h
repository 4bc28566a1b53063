// The browser's questions answered by the machine: image files read by the image readers, and
// paths, drives, shares and folders asked through the probing with its time limit.
#pragma once

#include "cli/browser/browser_questions.h"

namespace kd {

class HostQuestions : public BrowserQuestions {
  public:
    PathAnswer probe_path(const std::string& path) override;
    std::vector<DriveEntry> list_drives() override;
    std::expected<std::vector<ShareEntry>, std::string> list_shares(
        const std::string& host) override;
    std::expected<std::vector<FolderEntry>, std::string> list_folder(
        const std::string& path) override;
    std::string describe_image(const std::string& path, std::uint64_t file_size) override;
    std::expected<std::string, std::string> open_image(const std::string& path) override;
};

}  // namespace kd
