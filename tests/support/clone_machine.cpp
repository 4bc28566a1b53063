/*
 * Lays out a folder with three disk images and the host.json that describes them, and finds the
 * log that a clone run wrote there. The images come before the description that names them, and
 * the blank one must exist before sfdisk can write its table. Both machine classes get their logs
 * through newest_clone_log().
 */
#include "tests/support/clone_machine.h"

#include <gtest/gtest.h>

#include "tests/support/fixture_disks.h"
#include "tests/support/tool_run.h"

namespace kd::test {
namespace {

// resize_file needs an existing file, hence the empty write first. The growth reads as zeros and
// takes next to no space on file systems with sparse files.
void sparse(const std::filesystem::path& p, std::uintmax_t size) {
    write_file_text(p, "");
    std::filesystem::resize_file(p, size);
}

}  // namespace

BlankDiskMachine::BlankDiskMachine(std::uintmax_t blank_disk_bytes, const std::string& faults) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "c");
    fs::create_directories(dir_ / "d" / "tools");
    fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
    // 67,108,864 bytes: the volume on it starts at 1 MiB, is 65,011,712 long and ends 1 MiB before
    // the end of the disk.
    sparse(dir_ / "data.img", 64 << 20);
    sparse(dir_ / "blank.img", blank_disk_bytes);
    // The line ",," leaves start and size to sfdisk's defaults, which gives one partition over the
    // free space.
    const auto table = run_tool(
        {"sh", "-c", "printf 'label: gpt\\n,,\\n' | sfdisk -q '" + path("blank.img") + "'"});
    EXPECT_EQ(table.status, 0) << table.output;
    // The faults object is added with its own comma and key just when it is not empty; otherwise
    // the JSON ends after the volumes.
    write_file_text(dir_ / "host.json", R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "system_drive": ")" + path("c") + R"(",
  "time_scale": 0,
  "disks": [
    {"number": 0, "image": "system.img", "bus": "NVMe", "product": "Nimbus NV2",
     "serial": "0025_3852"},
    {"number": 1, "image": "data.img", "bus": "SATA", "product": "Corsa HD 1000",
     "serial": "WX41A8C95678"},
    {"number": 2, "image": "blank.img", "bus": "SATA", "product": "Corsa HD 4000",
     "serial": "WX41A8C94000"}
  ],
  "volumes": [
    {"disk": 0, "partition": 1, "file_system": "FAT32"},
    {"disk": 0, "partition": 3, "mount_points": ["c"], "label": "Windows", "file_system": "NTFS"},
    {"extents": [{"disk": 1, "offset": 1048576, "length": 65011712}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 65011712, "free": 60000000}}
  ])" + (faults.empty() ? "" : ",\n  \"faults\": " + faults) +
                                                 "\n}\n");
}

nlohmann::json BlankDiskMachine::log() const {
    return newest_clone_log(dir_ / "d" / "tools");
}

nlohmann::json newest_clone_log(const std::filesystem::path& folder) {
    std::filesystem::path newest;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (!e.path().filename().string().starts_with("clone.")) continue;
        // On equal write times the log met first stays, and directory order is unspecified, so
        // runs need distinct times to be told apart.
        if (newest.empty() || e.last_write_time() > std::filesystem::last_write_time(newest))
            newest = e.path();
    }
    return newest.empty() ? nlohmann::json{} : nlohmann::json::parse(read_file_text(newest));
}

}  // namespace kd::test
