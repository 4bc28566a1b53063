// `list` end to end: the executable run on described machines whose disks were made by real
// tools, its whole output and exit status checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/fixture_disks.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

using test::run_program_captured;

const std::string prologue =
    R"(Korvadisk v0\.99\.4\.153-g[0-9a-f]{7}(   build \d{4}-\d\d-\d\d \d\d:\d\d UTC)?\n)"
    "BETA - writes to disks\\. Use only on disks whose contents are expendable\\.\n";

// The output after the banner and the BETA line.
std::string after_prologue(const test::ProgramRun& run) {
    std::smatch m;
    if (!std::regex_search(run.out, m, std::regex(prologue))) return "(no banner) " + run.out;
    return m.suffix().str();
}

// The fixture disks placed on a machine with volumes: the Windows disk is the system disk, the
// MBR disk holds the executable, a volume spans the 4Kn disk outside its partitions, one volume
// cannot be opened, and disk 6 is present but cannot be opened.
struct FixtureMachine {
    test::TempFolder dir;
    std::string file;
    explicit FixtureMachine(const std::string& extra = "") {
        const auto disks = testing::fixture_disks();
        const auto disk = [&](const char* name) { return (disks / name).string(); };
        for (const char* folder : {"c", "d", "e"})
            std::filesystem::create_directories(dir / folder);
        file = (dir / "host.json").string();
        test::write_file_text(file, R"({
  "executable_path": "d/tools/Korvadisk.exe",
  "system_drive": ")" + (dir / "c").string() +
                                        R"(",
  "disks": [
    {"number": 0, "image": ")" + disk("windows-gpt.img") +
                                        R"(", "bus": "NVMe",
     "product": "Nimbus NV2 512GB", "serial": "0025_3852_81B0_4E1C."},
    {"number": 1, "image": ")" + disk("bios-mbr.img") +
                                        R"(", "bus": "SATA", "vendor": "ATA     ",
     "product": "Corsa HD 160", "serial": "   WX41A8C91234", "logical_sector": 512,
     "physical_sector": 4096},
    {"number": 2, "image": ")" + disk("blank.img") +
                                        R"(", "bus": "USB", "removable": true,
     "vendor": "Generic ", "product": "Flash Disk      ", "serial": "    "},
    {"number": 3, "image": ")" + disk("gpt-4kn.img") +
                                        R"(", "bus": "SAS", "product": "FK4096",
     "serial": "4KN-0001", "logical_sector": 4096, "physical_sector": 4096},
    {"number": 6, "open_error": 5}
  ],
  "volumes": [
    {"disk": 0, "partition": 1, "guid": "00000000-0000-0000-0000-000000000001",
     "file_system": "FAT32", "space": {"total": 104857600, "free": 73400320}},
    {"disk": 0, "partition": 3, "guid": "00000000-0000-0000-0000-000000000003",
     "mount_points": ["c", "e/windows"], "label": "Windows", "file_system": "NTFS",
     "space": {"total": 167772160, "free": 100663296},
     "bitlocker": {"conversion": 1, "protection": 1}},
    {"disk": 0, "partition": 4, "guid": "00000000-0000-0000-0000-000000000004",
     "label": "Recovery", "file_system": "NTFS", "space": {"total": 33554432, "free": 8388608}},
    {"disk": 1, "partition": 2, "guid": "00000000-0000-0000-0000-000000000012",
     "mount_points": ["d"], "file_system": "NTFS", "space": {"total": 125829120, "free": 62914560},
     "bitlocker": {"conversion": 4, "protection": 0}},
    {"extents": [{"disk": 3, "offset": 1048576, "length": 65536}], "guid": "00000000-0000-0000-0000-000000000031",
     "mount_points": ["e"], "space": {"total": 65536, "free": 0}},
    {"open_error": 21, "guid": "00000000-0000-0000-0000-0000000000ff", "mount_points": ["e/offline"]}
  ])" + extra + "}");
    }
    std::map<std::string, std::string> env() const { return {{"KORVADISK_HOST", file}}; }
};

TEST(ListCommand, EveryDiskWithItsCard) {
    FixtureMachine m;
    const auto run = run_program_captured({"list"}, m.env());
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string out = after_prologue(run);
    // Printed here for review when the test fails.
    EXPECT_EQ(out, "") << out;
}

TEST(ListCommand, BitLockerUnavailableAndNoDisks) {
    FixtureMachine m(
        R"(, "missing_wmi_namespaces": ["root\\CIMV2\\Security\\MicrosoftVolumeEncryption"])");
    const auto run = run_program_captured({"list"}, m.env());
    EXPECT_EQ(run.status, 0);
    const std::string out = after_prologue(run);
    EXPECT_NE(out.find("\n4 physical disks, 6 volumes.\n"
                       "BitLocker status could not be determined: BitLocker WMI namespace "
                       "unavailable - the BitLocker feature may not be installed ["),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("]\nEvery volume below is shown as 'unknown'. Do not read that as 'not "
                       "encrypted'.\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("bitlocker  encrypted"), std::string::npos);
    EXPECT_NE(out.find("        bitlocker  unknown\n"), std::string::npos);

    // The bare machine opens no disk.
    const auto bare = run_program_captured({"list"}, {{"KORVADISK_HOST", ""}});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(after_prologue(bare), "\nerror: no physical disks could be opened.\n");
}

}  // namespace
}  // namespace kd
