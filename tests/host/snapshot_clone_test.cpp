// `clone` of a system disk read through Volume Shadow Copy snapshots, end to end: the executable
// on a described machine whose NTFS volume is snapshotted, with the provider's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tests/support/clone_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/ntfs_oracle.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

// The Windows volume: partition 3 of the fixture, 57 MiB in.
constexpr const char* windows_volume = R"(\\?\Volume{6b640000-0000-4000-8000-000000000002}\)";

// Disk 0: the Windows fixture, its EFI partition (FAT32) and Windows volume (NTFS) described;
// disk 1 holds the volume "d" where the image goes and the executable lies.
class SnapshotMachine {
  public:
    SnapshotMachine(const std::string& shadow_copy, const std::string& more,
                    const std::string& more_volumes = "") {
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
                                  "}," + more_volumes + R"(
    {"extents": [{"disk": 1, "offset": 1048576, "length": 65011712}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 65011712, "free": 60000000}}
  ])" + more + "\n}\n");
    }

    test::ProgramRun clone(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"clone", "--from", "disk:0", "--to",
                                      (dir_ / "d" / "x.img").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::run_program_captured(args,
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

using test::clusters_of;
using test::cluster;
using test::fixture_file_offset;
using test::used_clusters;
using test::windows_length;
using test::windows_offset;

// The Windows volume of a copy of the fixture disk, in a file of its own for ntfs-3g's tools.
std::string extract_windows_volume(const SnapshotMachine& machine, const std::string& disk) {
    const std::string volume = machine.path("windows.ntfs").string();
    EXPECT_EQ(test::run_tool({"dd", "if=" + machine.path(disk).string(), "of=" + volume, "bs=512",
                              "skip=116736", "count=327680", "status=none"})
                  .status,
              0);
    return volume;
}

// How many clusters of the Windows volume in `image` are wrong: one in use must equal `disk`'s
// (unless `excluded`, when it must be zeros). Outside the volume the two must be equal.
std::size_t wrong_clusters(const std::vector<std::byte>& disk, const std::vector<std::byte>& image,
                           const std::vector<bool>& used, const std::vector<bool>& excluded) {
    EXPECT_EQ(disk.size(), image.size());
    if (disk.size() != image.size()) return SIZE_MAX;
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + windows_offset, image.begin()));
    EXPECT_TRUE(std::equal(disk.begin() + windows_offset + windows_length, disk.end(),
                           image.begin() + windows_offset + windows_length));
    std::size_t wrong = 0;
    for (std::uint64_t c = 0; c < used.size(); ++c) {
        const auto at = static_cast<std::ptrdiff_t>(windows_offset + c * cluster);
        const bool same =
            std::equal(disk.begin() + at, disk.begin() + at + cluster, image.begin() + at);
        const bool zero = std::all_of(image.begin() + at, image.begin() + at + cluster,
                                      [](std::byte b) { return b == std::byte{0}; });
        if (c < excluded.size() && excluded[c] ? !zero : (used[c] && !same)) ++wrong;
    }
    return wrong;
}

// The volume changes on the disk after the copy has read it (a changing source): read live, the
// verification would see the change; read from the snapshot, the copy holds the volume as it
// was when the snapshot was taken and matches it.
TEST(SnapshotClone, TheWindowsVolumeIsReadFromItsSnapshotWhileTheDiskChanges) {
    // A cluster of a file in use, so that the copy reads it.
    const std::uint64_t changing = fixture_file_offset("/Windows/System32/config/SOFTWARE");
    SnapshotMachine machine("", R"(,
  "faults": {"changing_reads": [{"disk": 0, "offset": )" + std::to_string(changing) +
                                    R"(, "length": 4096, "after_reads": 1}]})");
    const auto original = test::read_native_file(machine.path("system.img"));
    const std::string volume = extract_windows_volume(machine, "system.img");
    const std::vector<bool> used = used_clusters(volume, windows_length / cluster);
    const auto run = machine.clone({"--exclude", "none"});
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
    EXPECT_EQ(wrong_clusters(original, test::read_native_file(machine.path("d/x.img")), used, {}),
              0u);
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

TEST(SnapshotClone, TheSystemVolumeIsCopiedByItsUsedClustersAndExcludedFilesAreZeroes) {
    SnapshotMachine machine("", "", R"(
    {"disk": 0, "partition": 4, "file_system": "NTFS"},)");
    const auto run = machine.clone();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string line : {
             "Creating VSS snapshots for 2 volume(s) on disk:0...",
             "Exclusions: system, shadow\n",
             "  system     13.0 MiB\n",
             "  shadow     20.0 KiB\n",
             "       8.0 MiB  pagefile.sys on Basic data\n",
             "       4.0 MiB  hiberfil.sys on Basic data\n",
             "       1.0 MiB  swapfile.sys on Basic data\n",
             " will be written as zeros rather than copied.\n",
             "(FAT32, read live)", "(no filesystem)", "Basic data (snapshot)  (",
             " in use)\n", " of free space is skipped: ",
             " of excluded files was written as zeros and differs by design.\n"})
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
    EXPECT_FALSE(contains(run.out, "no cluster map")) << run.out;
    EXPECT_FALSE(contains(run.out, "could not be excluded")) << run.out;
    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    EXPECT_EQ(log["exclude_tiers"], "system, shadow");
    EXPECT_GE(log["excluded_bytes"].get<std::uint64_t>(), 13u << 20);
    EXPECT_EQ(log["zeroed_bytes"], log["excluded_bytes"]);

    // Outside the Windows volume the image is the disk; inside it, a cluster differs only where
    // an excluded file lay (and is zeros there) or where the volume has nothing in use.
    const std::string volume = extract_windows_volume(machine, "system.img");
    const std::uint64_t clusters = windows_length / cluster;
    const std::vector<bool> used = used_clusters(volume, clusters);
    ASSERT_EQ(used.size(), clusters);
    std::vector<bool> excluded(clusters, false);
    for (auto [lcn, length] :
         clusters_of(volume, {"/pagefile.sys", "/hiberfil.sys", "/swapfile.sys",
                              "/System Volume Information/tracking.log"}))
        for (std::uint64_t c = lcn; c < lcn + length && c < clusters; ++c)
            excluded[c] = true;
    EXPECT_GE(std::count(excluded.begin(), excluded.end(), true), (13 << 20) / 4096);
    EXPECT_EQ(wrong_clusters(test::read_native_file(machine.path("system.img")),
                             test::read_native_file(machine.path("d/x.img")), used, excluded),
              0u);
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
