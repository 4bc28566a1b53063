// `clone` end to end: the executable run on a described machine whose system disk was made by
// real tools, into images of several formats and onto a disk, with the run's faults injected.
// Each run's exit status, its key lines, the clone log and the bytes on the target are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/vdisk/virtual_disk.h"
#include "platform/emulated/emulated_host.h"
#include "platform/virtual_disk.h"
#include "tests/support/clone_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/ntfs_oracle.h"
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
    // `faults` is the description's faults object; `disk_fields` adds fields to a disk's entry
    // (by disk number), for faults that belong to the disk.
    // `more_disks` adds entries to the disk list.
    explicit CloneMachine(const std::string& faults = "",
                          const std::map<int, std::string>& disk_fields = {},
                          const std::string& more_disks = "") {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "c");
        fs::create_directories(dir_ / "d" / "tools");
        fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
        resize(dir_ / "data.img", 64 << 20);
        resize(dir_ / "target.img", fs::file_size(dir_ / "system.img"));
        const auto more = [&](int disk) {
            const auto f = disk_fields.find(disk);
            return f == disk_fields.end() ? std::string() : ", " + f->second;
        };
        test::write_file_text(dir_ / "host.json", R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "system_drive": ")" + (dir_ / "c").string() + R"(",
  "time_scale": 0,
  "disks": [
    {"number": 0, "image": "system.img", "bus": "NVMe", "product": "Nimbus NV2",
     "serial": "0025_3852")" + more(0) + R"(},
    {"number": 1, "image": "data.img", "bus": "SATA", "product": "Corsa HD 1000",
     "serial": "WX41A8C95678"},
    {"number": 2, "image": "target.img", "bus": "SATA", "product": "Corsa HD 500",
     "serial": ")" + std::string(target_serial) + "\"" +
                                                      more(2) + "}" + more_disks + R"(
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
    // The system disk as a clone with the default exclusions gives it: the Windows volume's free
    // clusters and excluded files as zeros (read from the volume with ntfs-3g's tools).
    std::filesystem::path expected() const {
        const auto p = dir_ / "expected.img";
        if (!std::filesystem::exists(p))
            test::write_expected_clone((dir_ / "system.img").string(), p.string());
        return p;
    }

    // The clone log the run left beside the executable.
    // The clone log of the latest run, beside the executable.
    nlohmann::json log() const { return test::newest_clone_log(dir_ / "d" / "tools"); }

    // Fills the target disk with one byte value: old data a clone must overwrite.
    void fill_target(unsigned char value) const {
        const auto size = std::filesystem::file_size(dir_ / "target.img");
        test::write_file_text(dir_ / "target.img", std::string(size, static_cast<char>(value)));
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

// Each format: the system disk into an image with verification, the image checked by qemu-img
// against the disk, then restored onto a disk full of old data, which must end as the system
// disk byte for byte (holes in the image are written as zeros on a disk).
TEST(CloneCommand, EveryImageFormatIsVerifiedOpensInQemuAndRestoresOntoADisk) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::string qemu_format;
    };
    const std::vector<Case> cases = {
        {"sys.img", {}, "raw"},       {"sys.vhdx", {}, "vhdx"},
        {"sys.vhd", {}, "vpc"},       {"sys-fixed.vhd", {"--format", "vhd-fixed"}, "vpc"},
        {"sys.vmdk", {}, "vmdk"},     {"sys-flat.vmdk", {"--format", "vmdk-flat"}, "vmdk"},
        {"sys.vdi", {}, "vdi"},       {"sys.qcow2", {}, "qcow2"},
        {"sys.hdd", {}, "parallels"}, {"sys-c.qcow2", {"--compress"}, "qcow2"},
        {"sys-s.vmdk", {"--format", "vmdk-stream"}, "vmdk"},
    };
    CloneMachine machine;
    const std::string system = machine.expected().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = machine.path("d/" + c.name).string();
        std::vector<std::string> args = {"--from", "disk:0", "--to", image};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto run = machine.clone(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Layout check passed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("the target matches the source"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("is written and closed."), std::string::npos) << run.out;
        EXPECT_EQ(machine.log()["outcome"], "completed");

        // qemu sizes a VHD by its geometry when it does not know the creator: a fixed VHD's
        // size is one its geometry covers exactly, so no option is needed. A Parallels image is
        // opened by its descriptor inside the bundle.
        const std::string opened = c.qemu_format == "parallels" ? image + "/disk.hds" : image;
        const auto compared = test::run_tool(
            {"qemu-img", "compare", "--image-opts", "driver=raw,file.filename=" + system,
             "driver=" + c.qemu_format + ",file.filename=" + opened});
        EXPECT_EQ(compared.status, 0) << compared.output;

        // The test compares the bytes itself, so the restore skips its own verification.
        machine.fill_target(0xA5);
        run = machine.clone({"--from", image, "--to", "disk:2", "--yes", "--target-serial",
                             target_serial, "--no-verify"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(machine.log()["outcome"], "written-unverified");
        EXPECT_TRUE(same_bytes(machine.expected(), machine.path("target.img")));
        // The fixed VHD is padded past the disk's size; its padding holds nothing.
        if (c.name == "sys-fixed.vhd") {
            EXPECT_NE(run.out.find("longer than disk:2; that end of it holds no data"),
                      std::string::npos)
                << run.out;
        }
    }
}

// Free clusters of a snapshotted volume are not copied: on a disk target they keep what the disk
// held (zeros here); every other byte is the system disk's.
TEST(CloneCommand, ADiskClonedOntoADiskComparesEqual) {
    CloneMachine machine;
    const auto run = machine.clone(
        {"--from", "disk:0", "--to", "disk:2", "--yes", "--target-serial", target_serial});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("disk:2 left OFFLINE to protect its identity."), std::string::npos)
        << run.out;
    EXPECT_EQ(machine.log()["outcome"], "completed");
    const auto compared =
        test::run_tool({"qemu-img", "compare", "-f", "raw", "-F", "raw",
                        machine.expected().string(), machine.path("target.img").string()});
    EXPECT_EQ(compared.status, 0) << compared.output;
}

TEST(CloneCommand, NoVerifyEndsWrittenUnverified) {
    CloneMachine machine;
    const auto run = machine.clone(
        {"--from", "disk:0", "--to", machine.path("d/x.img").string(), "--no-verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Full verification was off."), std::string::npos) << run.out;
    EXPECT_EQ(machine.log()["outcome"], "written-unverified");
    EXPECT_TRUE(same_bytes(machine.expected(), machine.path("d/x.img")));
}

// Each fault ends the run with its outcome, status and words, and leaves a log saying so.
TEST(CloneCommand, EachFaultEndsWithItsOutcome) {
    struct Case {
        std::string label, faults, to;
        bool disk_target;
        int status;
        std::string outcome, words;
    };
    const std::uint64_t size =
        std::filesystem::file_size(testing::fixture_disks() / "windows-gpt.img");
    const std::string last_mib = std::to_string(size - (1 << 20));
    // A cluster of a file in use on the Windows volume: the copy writes it and verification
    // reads it back (free clusters are neither).
    const std::string in_use = std::to_string(test::fixture_file_offset("/Windows/explorer.exe"));
    const std::vector<Case> cases = {
        // The chunk holding byte 8 MiB starts at 1 MiB, where the first partition begins.
        {"read error in the second chunk",
         R"({"io_errors": [{"disk": 0, "offset": 8388608, "on": "read"}]})", "d/r.qcow2", false, 1,
         "write-failed", "read failed at byte 1048576"},
        // Ctrl+C during the second write: the partition table region (1 MiB), then one 8 MiB
        // chunk, and the chunk written beside it when it was already in flight (checked below).
        // A disk target gets whole chunks (an image only the blocks that hold data).
        {"Ctrl+C after the first chunk", R"({"ctrl_c": {"after_transfers": 1, "on": "write"}})",
         "disk:2", true, 5, "cancelled", "Stopped by operator after "},
        {"target file cannot be created", R"({"open_errors": [{"path": "d/denied"}]})",
         "d/denied/x.qcow2", false, 1, "failed", "error: "},
        // Data of a file on the Windows volume: every write there is lost, and verification
        // finds it.
        {"writes dropped on the target disk",
         R"({"dropped_writes": [{"disk": 2, "offset": )" + in_use + R"(, "length": 4096}]})",
         "disk:2", true, 3, "verify-mismatch",
         "VERIFY FAILED. The target differs from the source at byte"},
        {"read-back: a write lost once",
         R"({"dropped_writes": [{"disk": 2, "offset": )" + in_use +
             R"(, "length": 4096, "times": 1}]})",
         "disk:2", true, 1, "write-failed",
         "a second write succeeded: the device accepted the first write and discarded it"},
        {"the target comes back online", R"({"comes_online": [{"disk": 2, "at_byte": 67108864}]})",
         "disk:2", true, 0, "completed",
         "disk:2 came back online during the copy and was taken offline again."},
        // The EFI partition changes after it was read for the copy: the live-region pass
        // rewrites it, and verification then matches.
        {"a live region changes",
         R"({"changing_reads": [{"disk": 0, "offset": 2097152, "length": 4096, "after_reads": 1}]})",
         "d/l.qcow2", false, 0, "completed", "differed and was rewritten:"},
        {"target disk removed mid-copy", R"({"disk_removals": [{"disk": 2, "at_byte": 33554432}]})",
         "disk:2", true, 1, "write-failed", "write failed at byte"},
        {"finish on a full disk",
         R"({"flush_errors": [{"file": "d/f.qcow2.partial", "error": 112}]})", "d/f.qcow2", false,
         1, "finish-failed", "error: the image data was written but its index could not be"},
        // The folder of the image drops away for 1.5 s 4 MiB into the file: the writer waits,
        // opens the file again and carries on where it stopped, as disk handles do.
        {"the image's share drops for a moment",
         R"({"network_outages": [{"path": "d", "at_byte": 4194304, "duration_ms": 1500}]})",
         "d/n.qcow2", false, 0, "completed", "is written and closed."},
        // The virtual disk service writes a VHDX through the file system, which fails it as it
        // fails any file.
        {"finish of a VHDX on a full disk",
         R"({"flush_errors": [{"file": "d/f.vhdx.partial", "error": 112}]})", "d/f.vhdx", false, 1,
         "finish-failed", "error: the image data was written but its index could not be"},
        {"a VHDX whose volume fills up",
         R"({"disk_full": [{"file": "d/full.vhdx.partial", "at_byte": 33554432}]})", "d/full.vhdx",
         false, 1, "write-failed", "There is not enough space on the disk."},
        // The EFI partition is read live, so the live-region pass reads it a second time.
        {"a source sector goes bad before the live-region pass",
         R"({"io_errors": [{"disk": 0, "offset": 16777216, "on": "read", "after": 1}]})",
         "d/s.qcow2", false, 1, "settle-failed", "error: read failed at byte 9437184"},
        // Byte 0 read again by the live-region pass, after the target was written: no "first
        // read of the run".
        {"byte 0 unreadable in the live-region pass",
         R"({"io_errors": [{"disk": 0, "offset": 0, "on": "read", "after": 1}]})", "d/z.qcow2",
         false, 1, "settle-failed",
         "read failed at byte 0: The request could not be performed because of an I/O device "
         "error. (0x8007045D). Anything already written to the target is a partial copy"},
        // The Windows volume's boot sector (at 57 MiB) is read for its cluster map and by the
        // copy, then by the layout check, which cannot read it: a read failure, not a mismatch.
        {"the source unreadable in the layout check",
         R"({"io_errors": [{"disk": 0, "offset": 59768832, "on": "read", "after": 2}]})",
         "d/k.qcow2", false, 1, "verify-failed",
         "the boot sector of partition 3 (Basic data) could not be re-read from the source"},
        // The Windows volume came from its snapshot: only verification reads it on the target.
        {"the image cannot be read back for verification",
         R"({"io_errors": [{"file": "d/v.img.partial", "offset": )" + in_use +
             R"(, "on": "read"}]})",
         "d/v.img", false, 1, "verify-failed", "error: read failed at byte "},
        // Both partition tables are lost: the target has no layout to check.
        {"the partition tables never reach the target",
         R"({"dropped_writes": [{"disk": 2, "offset": 0, "length": 1048576},
                                {"disk": 2, "offset": )" +
             last_mib + R"(, "length": 1048576}]})",
         "disk:2", true, 3, "structure-mismatch",
         "error: the copy finished, but the partition table does not match the source."},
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
        if (c.label.starts_with("Ctrl+C")) {
            const std::uint64_t written = machine.log()["bytes_written"];
            EXPECT_TRUE(written == 9u << 20 || written == 17u << 20) << written;
            EXPECT_NE(run.out.find(fmt::format("after {}.0 MiB.", written >> 20)),
                      std::string::npos)
                << run.out;
        }
        // The image file's reconnection is counted as a disk handle's is.
        if (c.label == "the image's share drops for a moment") {
            EXPECT_GE(machine.log()["target_reconnects"], 1) << run.out;
            EXPECT_NE(run.out.find("the network dropped"), std::string::npos) << run.out;
        }
    }
}

// Bytes the file (or the bundle folder's files) occupies on disk.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
    std::uint64_t total = 0;
    const auto add = [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) total += std::uint64_t(st.st_blocks) * 512;
    };
    if (std::filesystem::is_directory(path)) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(path))
            add(e.path());
    } else {
        add(path);
    }
    return total;
}

// An image of the system disk holds its data and nothing else: no excluded file's zeros, no free
// clusters, no zero blocks. Each format is no larger than what qemu-img makes, in that format,
// of a raw copy of the disk with those zeroed.
TEST(CloneCommand, AnImageIsNoLargerThanItsData) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::vector<std::string> qemu;
        std::string qemu_name;  // beside ours; the flat VMDK's data file is counted too
    };
    const std::vector<Case> cases = {
        {"a.img", {}, {"-O", "raw"}, "q.img"},
        {"a.vhdx", {}, {"-O", "vhdx", "-o", "block_size=2M"}, "q.vhdx"},
        {"a.vhd", {}, {"-O", "vpc", "-o", "subformat=dynamic,force_size=on"}, "q.vhd"},
        {"f.vhd", {"--format", "vhd-fixed"}, {"-O", "vpc", "-o", "subformat=fixed,force_size=on"},
         "qf.vhd"},
        {"a.vmdk", {}, {"-O", "vmdk"}, "q.vmdk"},
        {"f.vmdk", {"--format", "vmdk-flat"}, {"-O", "vmdk", "-o", "subformat=monolithicFlat"},
         "qf.vmdk"},
        {"a.qcow2", {}, {"-O", "qcow2"}, "q.qcow2"},
        {"a.vdi", {}, {"-O", "vdi"}, "q.vdi"},
        {"a.hdd", {}, {"-O", "parallels"}, "q.hds"},
        {"c.qcow2", {"--compress"}, {"-O", "qcow2", "-c"}, "qc.qcow2"},
        {"s.vmdk", {"--format", "vmdk-stream"}, {"-O", "vmdk", "-o", "subformat=streamOptimized"},
         "qs.vmdk"},
    };
    CloneMachine machine;
    const std::string expected = machine.expected().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--from", "disk:0", "--to", machine.path("c-out/" + c.name).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::filesystem::create_directories(machine.path("c-out"));
        const auto run = machine.clone(args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::vector<std::string> convert = {"qemu-img", "convert", "-f", "raw"};
        convert.insert(convert.end(), c.qemu.begin(), c.qemu.end());
        convert.push_back(expected);
        convert.push_back(machine.path("q-out/" + c.qemu_name).string());
        std::filesystem::create_directories(machine.path("q-out"));
        ASSERT_EQ(test::run_tool(convert).status, 0);
        const std::uint64_t ours = allocated_bytes(machine.path("c-out"));
        const std::uint64_t theirs = allocated_bytes(machine.path("q-out"));
        EXPECT_LE(ours, theirs + theirs / 50) << "ours " << ours << ", qemu-img " << theirs;
        // A VHDX file is as long as its blocks: what Windows shows as its size.
        if (c.name == "a.vhdx") {
            const auto length = std::filesystem::file_size(machine.path("c-out/a.vhdx"));
            const auto peer = std::filesystem::file_size(machine.path("q-out/q.vhdx"));
            EXPECT_LE(length, peer + peer / 50) << "ours " << length << ", qemu-img " << peer;
        }
        std::filesystem::remove_all(machine.path("c-out"));
        std::filesystem::remove_all(machine.path("q-out"));
    }
}

// A virtual disk attached from the source image is the source under another number: refused
// before anything is written, whatever flags are given. One attached from another file is not.
TEST(CloneCommand, ATargetAttachedFromTheSourceImageIsRefused) {
    const std::string virtual_disks = R"(,
    {"number": 3, "image": "d/src.img", "bus": "File-backed virtual", "product": "Virtual Disk",
     "serial": "3"},
    {"number": 4, "image": "d/other.img", "bus": "File-backed virtual", "product": "Virtual Disk",
     "serial": "4"})";
    namespace fs = std::filesystem;
    CloneMachine machine("", {}, virtual_disks);
    fs::copy_file(machine.path("system.img"), machine.path("d/src.img"));
    fs::copy_file(machine.path("system.img"), machine.path("d/other.img"));
    const auto before = test::read_native_file(machine.path("d/src.img"));

    auto run = machine.clone({"--from", machine.path("d/src.img").string(), "--to", "disk:3",
                              "--yes", "--allow-file-backed"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("disk:3 is attached from " + machine.path("d/src.img").string() +
                           ", the source image."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(machine.log()["outcome"], "refused");
    EXPECT_EQ(test::read_native_file(machine.path("d/src.img")), before);

    run = machine.clone({"--from", machine.path("d/src.img").string(), "--to", "disk:4",
                         "--allow-file-backed", "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("is attached from"), std::string::npos) << run.out;
}

// Endings before anything is written: each leaves the target disk as it was.
TEST(CloneCommand, EachEndingBeforeTheCopyLeavesTheTargetUntouched) {
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::map<int, std::string> disk_fields;
        int status;
        std::string outcome, words;
    };
    const std::vector<std::string> to_target = {"--to", "disk:2", "--yes", "--target-serial",
                                                target_serial};
    const auto from = [&](const std::string& source) {
        std::vector<std::string> args = {"--from", source};
        args.insert(args.end(), to_target.begin(), to_target.end());
        return args;
    };
    const std::vector<Case> cases = {
        {"a dry run",
         {"--from", "disk:0", "--to", "disk:2", "--dry-run"},
         {},
         0,
         "dry-run",
         "--dry-run: stopped before confirmation. No changes were made."},
        {"the source disk cannot be opened",
         from("disk:0"),
         {{0, R"("open_error": 5)"}},
         1,
         "source-unavailable",
         "error: "},
        {"the source image is damaged",
         from("d/junk.qcow2"),
         {},
         1,
         "source-unreadable",
         "error: "},
        {"the target disk cannot be opened",
         from("disk:0"),
         {{2, R"("open_error": 5)"}},
         1,
         "target-unavailable",
         "error: "},
        {"the target holds the program",
         {"--from", "disk:0", "--to", "disk:1", "--yes"},
         {},
         2,
         "refused",
         "REFUSED. These cannot be overridden by any flag:"},
        {"no one confirms",
         {"--from", "disk:0", "--to", "disk:2"},
         {},
         2,
         "not-confirmed",
         "Not confirmed. No changes were made."},
        {"the target disk refuses writers",
         from("disk:0"),
         {{2, R"("write_open_error": 5)"}},
         2,
         "target-not-prepared",
         "disk:2 could not be opened: Access is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloneMachine machine("", c.disk_fields);
        test::write_file_text(machine.path("d/junk.qcow2"),
                              std::string("QFI\xfb\0\0\0\x09", 8) + std::string(504, '\x7f'));
        std::vector<std::string> args = c.args;
        if (args[1].starts_with("d/")) args[1] = machine.path(args[1]).string();
        machine.fill_target(0x5A);
        const auto before = test::read_native_file(machine.path("target.img"));
        const auto run = machine.clone(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
        EXPECT_EQ(machine.log()["outcome"], c.outcome);
        EXPECT_TRUE(test::read_native_file(machine.path("target.img")) == before);
    }
}

// A mistyped disk is never taken for a file name, a target name without an image extension is
// told every format there is, and a name Windows cannot give a file is refused; none of these
// runs creates anything.
TEST(CloneCommand, AMistypedTargetNamesWhatWouldBeRight) {
    CloneMachine machine;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"disk:-1", "error: disk:-1 names no disk: after disk: comes the disk's number"},
        {machine.path("d/x.txt").string(),
         "has extension txt, which is not an image format this can write. Use .vhdx, .vhd, "
         ".vmdk, .vdi, .qcow2, .hdd, .img or .raw"},
        // Names Windows cannot give a file are refused before anything is created.
        {machine.path("d/CON.qcow2").string(),
         "CON is the name of a device on Windows, not of a file."},
        {machine.path("d/x.qcow2.").string(), "a Windows file name cannot end in a dot or a space."},
        {machine.path("d/a\x1b" "b.vhdx").string(), "a file name cannot contain '\\x1b'."},
    };
    for (const auto& [to, words] : cases) {
        SCOPED_TRACE(to);
        const auto run = machine.clone({"--from", "disk:0", "--to", to});
        EXPECT_NE(run.status, 0);
        EXPECT_NE((run.out + run.err).find(words), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(machine.path("d/x.txt")));
        EXPECT_FALSE(std::filesystem::exists(machine.path("d/x.txt.partial")));
    }
    // Nothing of any of them was created.
    for (const auto& e : std::filesystem::directory_iterator(machine.path("d")))
        EXPECT_TRUE(e.path().filename() == "tools") << e.path();
}

// The system disk seen a second time under another number, as multipath storage without its
// driver shows it: refused as the same disk, and its read-only attribute is left as it is.
TEST(CloneCommand, TheSystemDiskSeenTwiceIsRefusedAndKeepsItsReadOnlyAttribute) {
    CloneMachine machine("", {}, R"(,
    {"number": 3, "image": "system.img", "path_of": 0, "bus": "NVMe", "product": "Nimbus NV2",
     "serial": "0025_3852", "read_only": true})");
    const auto before = test::read_native_file(machine.path("system.img"));
    const auto run = machine.clone(
        {"--from", "disk:1", "--to", "disk:3", "--yes", "--target-serial", "0025_3852"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("disk:3 reports the identity of disk:0"), std::string::npos) << run.out;
    EXPECT_EQ(machine.log()["outcome"], "refused");
    EXPECT_TRUE(test::read_native_file(machine.path("system.img")) == before);
    const auto listed = test::run_program_captured(
        {"list"}, {{"KORVADISK_HOST", machine.path("host.json").string()}});
    EXPECT_NE(listed.out.find("read-only: Windows refuses every write to it"), std::string::npos)
        << listed.out;
}

// Differencing VHD sources are refused (they hold only the changes since their parent), whether
// the parent is there or gone.
TEST(CloneCommand, ADifferencingVhdSourceIsRefusedWithOrWithoutItsParent) {
    sys::ScopedHost host{std::make_unique<emulated::EmulatedHost>(emulated::bare_machine())};
    CloneMachine machine;
    const auto make_child = [&](const std::string& child, const std::string& parent) {
        ASSERT_TRUE(create_and_attach(machine.path(parent).string(), 16 << 20, 512, 512));
        sys::CreateVirtualDiskParameters p;
        p.parent_path = machine.path(parent).string();
        auto created = sys::host().create_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            machine.path(child).string(), 0, 0, 0, p);
        ASSERT_TRUE(created) << created.error().message();
        sys::OwnedHandle closed(*created);
    };
    make_child("d/child.vhd", "d/base.vhd");
    make_child("d/orphan.vhd", "d/gone.vhd");
    std::filesystem::remove(machine.path("d/gone.vhd"));

    const auto restore = [&](const std::string& image) {
        return machine.clone({"--from", machine.path(image).string(), "--to", "disk:2", "--yes",
                              "--target-serial", target_serial});
    };
    auto run = restore("d/child.vhd");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("depends on a parent image."), std::string::npos) << run.out;
    EXPECT_EQ(machine.log()["outcome"], "refused-differencing-image");

    run = restore("d/orphan.vhd");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("depends on a parent image."), std::string::npos) << run.out;
    EXPECT_EQ(machine.log()["outcome"], "refused-differencing-image");
}

}  // namespace
}  // namespace kd
