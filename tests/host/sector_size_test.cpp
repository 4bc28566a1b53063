// A disk of 4096-byte sectors kept in a format that records no sector size (here qcow2, as
// qemu-img writes it): the image's partition table proves the sector size, so restoring it onto
// a disk of 512-byte sectors is refused like any other sector change, and onto a 4Kn disk it
// passes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/clone_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

class FourKnImage : public ::testing::Test {
  protected:
    FourKnImage() {
        fs::create_directories(dir_ / "c");
        fs::create_directories(dir_ / "d" / "tools");
        fs::copy_file(testing::fixture_disks() / "windows-gpt.img", dir_ / "system.img");
        const auto size = fs::file_size(testing::fixture_disks() / "gpt-4kn.img");
        for (const char* name : {"data.img", "t512.img", "t4k.img"}) {
            test::write_file_text(dir_ / name, "");
            fs::resize_file(dir_ / name, std::string_view(name) == "data.img" ? 64 << 20 : size);
        }
        const auto converted = test::run_tool(
            {"qemu-img", "convert", "-f", "raw", "-O", "qcow2",
             (testing::fixture_disks() / "gpt-4kn.img").string(), (dir_ / "d/4kn.qcow2").string()});
        EXPECT_EQ(converted.status, 0) << converted.output;
        test::write_file_text(dir_ / "host.json", R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "system_drive": "c",
  "time_scale": 0,
  "disks": [
    {"number": 0, "image": "system.img", "serial": "S0"},
    {"number": 1, "image": "data.img", "serial": "S1"},
    {"number": 2, "image": "t512.img", "serial": "T512"},
    {"number": 3, "image": "t4k.img", "serial": "T4K", "logical_sector": 4096}
  ],
  "volumes": [
    {"disk": 0, "partition": 3, "mount_points": ["c"], "file_system": "NTFS"},
    {"extents": [{"disk": 1, "offset": 1048576, "length": 65011712}], "mount_points": ["d"],
     "file_system": "NTFS", "space": {"total": 65011712, "free": 60000000}}
  ]
})");
    }

    test::ProgramRun restore(const std::string& disk, const std::string& serial) const {
        return test::run_program_captured(
            {"clone", "--from", (dir_ / "d/4kn.qcow2").string(), "--to", disk, "--yes",
             "--target-serial", serial, "--no-verify"},
            {{"KORVADISK_HOST", (dir_ / "host.json").string()}});
    }

    test::TempFolder dir_;
};

TEST_F(FourKnImage, RestoresOntoA4KnDiskOnlyUnlessTheChangeIsAllowed) {
    const auto before = fs::file_size(dir_ / "t512.img");
    auto run = restore("disk:2", "T512");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("sector sizes differ: source 4096/4096, target 512/512"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(fs::file_size(dir_ / "t512.img"), before);

    run = restore("disk:3", "T4K");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Layout check passed"), std::string::npos) << run.out;
    const auto compared = test::run_tool({"qemu-img", "compare", "-f", "raw", "-F", "raw",
                                          (testing::fixture_disks() / "gpt-4kn.img").string(),
                                          (dir_ / "t4k.img").string()});
    EXPECT_EQ(compared.status, 0) << compared.output;
}

}  // namespace
}  // namespace kd
