/*
 * Builds one disk image through an outside script, at most once per process, and sets up temporary
 * machines that clone a copy of it. The constructor copies the image and writes host.json, and
 * clone() runs the program with KORVADISK_HOST naming that file. The log and shadow copy queries
 * read what such a run leaves in the machine's folder, so they belong after it.
 */
#include "tests/support/busy_disk.h"

#include "tests/support/clone_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace kd::testing {

BusyDisk busy_disk() {
    static std::once_flag once;
    static BusyDisk disk;
    static std::string failure;
    // A failed build counts as done too: later callers do not run the script again but get the
    // same failure text.
    std::call_once(once, [] {
        const auto folder = std::filesystem::path(KD_PROGRAM).parent_path() / "fixtures";
        const std::string command = std::string("'") + KD_SOURCE_DIR +
                                    "/tests/fixtures/make-busy-disk' '" + folder.string() + "'";
        const int status = std::system(command.c_str());
        std::ifstream run(folder / "busy.run");
        // Filled apart from `disk`, so that a busy.run cut short after its first number leaves the
        // shared result with an empty image path, the sign of failure.
        BusyDisk d;
        if (status == 0 && run >> d.run_offset >> d.run_length) {
            d.image = folder / "busy-gpt.img";
            disk = d;
        } else {
            failure = "tests/fixtures/make-busy-disk failed with status " + std::to_string(status);
        }
    });
    // Outside the call_once, so each test that asks for the disk fails, not just the first.
    if (disk.image.empty()) ADD_FAILURE() << failure;
    return disk;
}

}  // namespace kd::testing

namespace kd::test {

BusyMachine::BusyMachine(const std::string& volume_fields, const std::string& more,
                         const std::string& time_scale) {
    namespace fs = std::filesystem;
    const testing::BusyDisk busy = testing::busy_disk();
    fs::create_directories(dir_ / "d" / "tools");
    // Each machine gets its own copy, since the image is shared by all tests of the process. The
    // holes stay holes, which keeps the copy small.
    const std::string copy = "cp --sparse=always '" + busy.image.string() + "' '" +
                             (dir_ / "busy.img").string() + "'";
    EXPECT_EQ(std::system(copy.c_str()), 0);
    { std::ofstream data(dir_ / "data.img"); }
    // 536,870,912 bytes, enough for the volume described below, which ends at 1,048,576 +
    // 524,288,000 = 525,336,576.
    fs::resize_file(dir_ / "data.img", 512 << 20);
    // `volume_fields` lands behind the last field of the first volume and `more` behind the
    // volumes array, so text given for either has to begin with a comma, as writes_text() does.
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // constructor returns.
    std::ofstream(dir_ / "host.json") << R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "time_scale": )" << time_scale << R"(,
  "shadow_copy_log": "shadows.log",
  "disks": [{"number": 0, "image": "busy.img"}, {"number": 1, "image": "data.img"}],
  "volumes": [
    {"disk": 0, "partition": 1, "label": "Busy", "file_system": "NTFS")"
                                      << volume_fields << R"(},
    {"extents": [{"disk": 1, "offset": 1048576, "length": 524288000}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 524288000, "free": 520000000}}
  ])" << more << "\n}\n";
}

std::vector<std::string> BusyMachine::clone_args(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"clone",  "--from",    "disk:0", "--to",
                                  path("d/x.img").string(), "--exclude", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

ProgramRun BusyMachine::clone(const std::vector<std::string>& extra) const {
    return run_program_captured(clone_args(extra), {{"KORVADISK_HOST", host()}});
}

nlohmann::json BusyMachine::log() const { return newest_clone_log(dir_ / "d" / "tools"); }

std::string BusyMachine::writes_text(const testing::BusyDisk& busy, const std::string& bytes) {
    return R"(, "writes_between_snapshots": {"offset": )" + std::to_string(busy.run_offset) +
           R"(, "bytes": )" + bytes + "}";
}

// A log that does not exist gives 0, the same as a log without such lines.
std::size_t BusyMachine::made() const {
    std::ifstream in(dir_ / "shadows.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.starts_with("created ");
    return n;
}

std::set<std::string> BusyMachine::left_behind() const {
    std::ifstream in(dir_ / "shadows.log");
    std::set<std::string> alive;
    std::string word, id, rest;
    // Replays the log in order, so an id that is created, deleted and created again counts as left
    // behind. The getline drops the rest of the line, so the next word read is again the first of
    // its line.
    while (in >> word >> id) {
        std::getline(in, rest);
        if (word == "created") alive.insert(id);
        if (word == "deleted") alive.erase(id);
    }
    return alive;
}

}  // namespace kd::test
