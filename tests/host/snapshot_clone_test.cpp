// `clone` of a system disk read through Volume Shadow Copy snapshots, end to end: the executable
// on a described machine whose NTFS volume is snapshotted, with the provider's faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/clone_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

// The Windows volume: partition 3 of the fixture, 57 MiB in.
constexpr const char* windows_volume = R"(\\?\Volume{6b640000-0000-4000-8000-000000000002}\)";

// Disk 0: the Windows fixture, its EFI partition (FAT32) and Windows volume (NTFS) described;
// disk 1 holds the volume "d" where the image goes and the executable lies.
class SnapshotMachine {
  public:
    SnapshotMachine(const std::string& shadow_copy, const std::string& more) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "d" / "tools");
        fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
        test::write_file_text(dir_ / "data.img", "");
        fs::resize_file(dir_ / "data.img", 64 << 20);
        test::write_file_text(dir_ / "host.json",
                              R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "time_scale": 0,
  "disks": [{"number": 0, "image": "system.img"}, {"number": 1, "image": "data.img"}],
  "volumes": [
    {"disk": 0, "partition": 1, "file_system": "FAT32"},
    {"disk": 0, "partition": 3, "label": "Windows", "file_system": "NTFS")" +
                                  (shadow_copy.empty() ? "" : ", \"shadow_copy\": " + shadow_copy) +
                                  R"(},
    {"extents": [{"disk": 1, "offset": 1048576, "length": 65011712}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 65011712, "free": 60000000}}
  ])" + more + "\n}\n");
    }

    test::ProgramRun clone() const {
        return test::run_program_captured(
            {"clone", "--from", "disk:0", "--to", (dir_ / "d" / "x.img").string()},
            {{"KORVADISK_HOST", (dir_ / "host.json").string()}});
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    // The clone log of the latest run, beside the executable.
    nlohmann::json log() const { return test::newest_clone_log(dir_ / "d" / "tools"); }

  private:
    test::TempFolder dir_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The volume changes on the disk after the copy has read it (a changing source): read live, the
// verification would see the change; read from the snapshot, the copy holds the volume as it
// was when the snapshot was taken and matches it.
TEST(SnapshotClone, TheWindowsVolumeIsReadFromItsSnapshotWhileTheDiskChanges) {
    SnapshotMachine machine("", R"(,
  "faults": {"changing_reads": [{"disk": 0, "offset": 80752640, "length": 4096, "after_reads": 1}]})");
    const auto original = test::read_native_file(machine.path("system.img"));
    const auto run = machine.clone();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out,
                         "\nCreating VSS snapshots for 1 volume(s) on disk:0...\n  "
                         "snapshot: " +
                             std::string(windows_volume) + "\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "160.0 MiB from VSS snapshots")) << run.out;
    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    EXPECT_EQ(log["snapshots_intact"], true);
    ASSERT_EQ(log["snapshot_ids"].size(), 1u);
    EXPECT_TRUE(
        log["snapshot_ids"][0].get<std::string>().starts_with(std::string(windows_volume) + " {"));
    EXPECT_TRUE(test::read_native_file(machine.path("d/x.img")) == original);
    EXPECT_FALSE(test::read_native_file(machine.path("system.img")) == original);
}

TEST(SnapshotClone, EachProviderFaultEndsAsTheRunSays) {
    struct Case {
        std::string label, shadow_copy, more;
        int status;
        std::string outcome;
        std::vector<std::string> lines;
    };
    const std::string volume = windows_volume;
    const std::vector<Case> cases = {
        {"the volume is refused: it is read live",
         R"({"return_value": 4})",
         "",
         0,
         "completed",
         {"  snapshot failed: " + volume +
              " could not be snapshotted (error 4: the volume is not supported). Shadow copies "
              "need NTFS.",
          "Basic data (NTFS, read live)", "0 B from VSS snapshots"}},
        {"the snapshot is deleted during the copy",
         R"({"vanishes_after_queries": 1})",
         "",
         1,
         "snapshot-lost",
         {"error: the snapshot for " + volume +
          " no longer exists.\n"
          "Windows deleted it while the copy was running, so "
          "part of this\n"
          "clone was read from a volume that was still "
          "changing. The target\n"
          "must not be booted.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SnapshotMachine machine(c.shadow_copy, c.more);
        const auto run = machine.clone();
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
        EXPECT_EQ(machine.log()["outcome"], c.outcome);
        if (c.outcome == "snapshot-lost") {
            EXPECT_EQ(machine.log()["snapshots_intact"], false);
        }
    }
}

TEST(SnapshotClone, WithoutTheServiceTheCopyDoesNotStart) {
    SnapshotMachine machine("", R"(,
  "missing_wmi_namespaces": ["root\\CIMV2"])");
    const auto run = machine.clone();
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err,
                         "the Volume Shadow Copy service could not be reached: the WMI namespace "
                         "root\\CIMV2 is unavailable"))
        << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(machine.path("d/x.img")));
}

}  // namespace
}  // namespace kd
