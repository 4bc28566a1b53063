// A fresh folder under the system's temporary folder, removed with its contents afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace kd::test {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file_text(const std::filesystem::path& p);
void write_file_text(const std::filesystem::path& p, const std::string& text);

}  // namespace kd::test
