// `clone` end to end: the executable run on a described machine whose system disk was made by
// real tools, into images of several formats and onto a disk, with the run's faults injected.
// Each run's exit status, its key lines, the clone log and the bytes on the target are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

constexpr const char* target_serial = "WX41A8C90042";

// Disk 0: the Windows fixture (system disk); disk 1 holds the volume "d" where images go and
// the executable lies; disk 2 is an empty target of the same size.
class CloneMachine {
  public:
    explicit CloneMachine(const std::string& faults = "") {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "c");
        fs::create_directories(dir_ / "d" / "tools");
        fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
        resize(dir_ / "data.img", 64 << 20);
        resize(dir_ / "target.img", fs::file_size(dir_ / "system.img"));
        test::write_file_text(dir_ / "host.json", R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "system_drive": ")" + (dir_ / "c").string() + R"(",
  "time_scale": 0,
  "disks": [
    {"number": 0, "image": "system.img", "bus": "NVMe", "product": "Nimbus NV2",
     "serial": "0025_3852"},
    {"number": 1, "image": "data.img", "bus": "SATA", "product": "Corsa HD 1000",
     "serial": "WX41A8C95678"},
    {"number": 2, "image": "target.img", "bus": "SATA", "product": "Corsa HD 500",
     "serial": ")" + std::string(target_serial) + R"("}
  ],
  "volumes": [
    {"disk": 0, "partition": 1, "file_system": "FAT32"},
    {"disk": 0, "partition": 3, "mount_points": ["c"], "label": "Windows", "file_system": "NTFS"},
    {"extents": [{"disk": 1, "offset": 1048576, "length": 65011712}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 65011712, "free": 60000000}}
  ])" + (faults.empty() ? "" : ",\n  \"faults\": " + faults) +
                                                      "\n}\n");
    }

    test::ProgramRun clone(std::vector<std::string> args) const {
        args.insert(args.begin(), "clone");
        return test::run_program_captured(args,
                                          {{"KORVADISK_HOST", (dir_ / "host.json").string()}});
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // The clone log the run left beside the executable.
    nlohmann::json log() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "d" / "tools"))
            if (e.path().filename().string().starts_with("clone."))
                return nlohmann::json::parse(test::read_file_text(e.path()));
        return {};
    }

  private:
    static void resize(const std::filesystem::path& p, std::uintmax_t size) {
        test::write_file_text(p, "");
        std::filesystem::resize_file(p, size);
    }
    test::TempFolder dir_;
};

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    return test::read_native_file(a) == test::read_native_file(b);
}

TEST(CloneCommand, ASystemDiskIntoEachImageFormatIsVerifiedAndReadsBackAsTheDisk) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::string qemu_format;
    };
    for (const Case& c :
         {Case{"sys.qcow2", {}, "qcow2"}, Case{"sys.vmdk", {}, "vmdk"},
          Case{"sys.vhd", {"--format", "vhd-fixed"}, "vpc"}, Case{"sys.vhdx", {}, ""}}) {
        SCOPED_TRACE(c.name);
        CloneMachine machine;
        std::vector<std::string> args = {"--from", "disk:0", "--to",
                                         machine.path("d/" + c.name).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = machine.clone(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Layout check passed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("the target matches the source"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("is written and closed."), std::string::npos) << run.out;
        EXPECT_EQ(machine.log()["outcome"], "completed");
        if (!c.qemu_format.empty()) {
            const std::string system = machine.path("system.img").string();
            const std::string image = machine.path("d/" + c.name).string();
            // qemu sizes a VHD by its geometry unless told to take the footer's size.
            const auto compared =
                c.qemu_format == "vpc"
                    ? test::run_tool(
                          {"qemu-img", "compare", "--image-opts",
                           "driver=raw,file.filename=" + system,
                           "driver=vpc,force_size_calc=current_size,file.filename=" + image})
                    : test::run_tool(
                          {"qemu-img", "compare", "-f", "raw", "-F", c.qemu_format, system, image});
            EXPECT_EQ(compared.status, 0) << compared.output;
        }
    }
}

TEST(CloneCommand, AnImageRestoredOntoADiskMatchesAndTheDiskIsLeftOffline) {
    CloneMachine machine;
    const std::string image = machine.path("d/sys.qcow2").string();
    ASSERT_EQ(machine.clone({"--from", "disk:0", "--to", image, "--no-verify"}).status, 0);
    const auto run = machine.clone(
        {"--from", image, "--to", "disk:2", "--yes", "--target-serial", target_serial});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("disk:2 left OFFLINE to protect its identity."), std::string::npos)
        << run.out;
    EXPECT_TRUE(same_bytes(machine.path("system.img"), machine.path("target.img")));
}

TEST(CloneCommand, NoVerifyEndsWrittenUnverified) {
    CloneMachine machine;
    const auto run = machine.clone(
        {"--from", "disk:0", "--to", machine.path("d/x.img").string(), "--no-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Full verification was off."), std::string::npos) << run.out;
    EXPECT_EQ(machine.log()["outcome"], "written-unverified");
    EXPECT_TRUE(same_bytes(machine.path("system.img"), machine.path("d/x.img")));
}

// Each fault ends the run with its outcome, status and words, and leaves a log saying so.
TEST(CloneCommand, EachFaultEndsWithItsOutcome) {
    struct Case {
        std::string label, faults, to;
        bool disk_target;
        int status;
        std::string outcome, words;
    };
    const std::vector<Case> cases = {
        // The chunk holding byte 8 MiB starts at 1 MiB, where the first partition begins.
        {"read error in the second chunk",
         R"({"io_errors": [{"disk": 0, "offset": 8388608, "on": "read"}]})", "d/r.qcow2", false, 1,
         "write-failed", "read failed at byte 1048576"},
        // The partition table region (1 MiB), then one 8 MiB chunk.
        {"Ctrl+C after the first chunk", R"({"ctrl_c": {"after_transfers": 1, "on": "write"}})",
         "d/c.qcow2", false, 5, "cancelled", "Stopped by operator after 9.0 MiB."},
        {"target file cannot be created", R"({"open_errors": [{"path": "d/denied"}]})",
         "d/denied/x.qcow2", false, 1, "failed", "error: "},
        // Data of the Windows volume 20 MiB in (a chunk clear of the layout windows): every write
        // there is lost, the live-region pass rewrites it in vain, and verification finds it.
        {"writes dropped on the target disk",
         R"({"dropped_writes": [{"disk": 2, "offset": 80752640, "length": 4096}]})", "disk:2", true,
         3, "verify-mismatch", "VERIFY FAILED. The target differs from the source at byte"},
        {"read-back: a write lost once",
         R"({"dropped_writes": [{"disk": 2, "offset": 80752640, "length": 4096, "times": 1}]})",
         "disk:2", true, 1, "write-failed",
         "a second write succeeded: the device accepted the first write and discarded it"},
        {"the target comes back online", R"({"comes_online": [{"disk": 2, "at_byte": 67108864}]})",
         "disk:2", true, 0, "completed", "WARNING: the target disk came back online at byte"},
        // The EFI partition changes after it was read for the copy: the live-region pass
        // rewrites it, and verification then matches.
        {"a live region changes",
         R"({"changing_reads": [{"disk": 0, "offset": 2097152, "length": 4096, "after_reads": 1}]})",
         "d/l.qcow2", false, 0, "completed", "differed and was rewritten:"},
        {"target disk removed mid-copy", R"({"disk_removals": [{"disk": 2, "at_byte": 33554432}]})",
         "disk:2", true, 1, "write-failed", "write failed at byte"},
        {"finish on a full disk", R"({"flush_errors": [{"file": "d/f.qcow2", "error": 112}]})",
         "d/f.qcow2", false, 1, "finish-failed",
         "error: the image data was written but its index could not be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloneMachine machine(c.faults);
        std::vector<std::string> args = {"--from", "disk:0", "--to",
                                         c.disk_target ? c.to : machine.path(c.to).string()};
        if (c.disk_target) args.insert(args.end(), {"--yes", "--target-serial", target_serial});
        if (c.label.starts_with("read-back")) args.push_back("--read-back");
        const auto run = machine.clone(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
        EXPECT_EQ(machine.log()["outcome"], c.outcome);
    }
}

}  // namespace
}  // namespace kd
