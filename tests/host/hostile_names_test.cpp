// Names from outside (disk models and serials, volume labels, share names and remarks, file
// names) are shown, never obeyed: no escape sequence, bell, line break or direction override in
// them reaches the terminal as it is, wherever the program prints them.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

// What each hostile text becomes on the screen.
struct Hostile {
    std::string json;   // as written in the machine's description
    std::string raw;    // the bytes a name holds
    std::string shown;  // as the program prints it
};

const Hostile clear_screen{R"(\u001b[2J)", "\x1b[2J", "\\x1b[2J"};
const Hostile retitle{R"(\u001b]0;owned\u0007)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"};
const Hostile line_break{R"(two\nrows)", "two\nrows", "two\\x0arows"};
const Hostile reversed{R"(report\u202egpj.img)", "report\u202egpj.img", "report\\u202egpj.img"};

// No control character, bell or direction override of a name is left in the output.
void expect_nothing_obeyed(const std::string& out) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\u202e"), std::string::npos) << out;
    EXPECT_EQ(out.find("two\nrows"), std::string::npos) << out;
}

class HostileNames : public ::testing::Test {
  protected:
    HostileNames() {
        fs::create_directories(dir_ / "share");
        test::write_file_text(dir_ / "disk.img", "");
        fs::resize_file(dir_ / "disk.img", 64 << 20);
        const auto table = test::run_tool(
            {"sh", "-c", "printf 'label: gpt\\n,,\\n' | sfdisk -q '" + (dir_ / "disk.img").string() + "'"});
        EXPECT_EQ(table.status, 0) << table.output;
        for (const std::string& name : {clear_screen.raw + ".img", reversed.raw}) {
            test::write_file_text(dir_ / "share" / name, "");
            fs::resize_file(dir_ / "share" / name, 1 << 20);
        }
        test::write_file_text(dir_ / "host.json", R"({
  "disks": [{"number": 0, "image": "disk.img", "bus": "SATA",
             "product": ")" + clear_screen.json + R"(", "serial": ")" + retitle.json + R"("}],
  "volumes": [{"disk": 0, "partition": 1, "label": ")" + line_break.json + R"(",
               "file_system": "NTFS"}],
  "network_hosts": [{"name": "NAS", "shares": [
      {"name": ")" + clear_screen.json + R"(", "folder": "share", "remark": ")" + retitle.json +
                                                 R"("}]}]
})");
    }

    test::ProgramRun run(const std::vector<std::string>& args) const {
        return test::run_program_captured(args, {{"KORVADISK_HOST", (dir_ / "host.json").string()}});
    }

    test::TempFolder dir_;
};

TEST_F(HostileNames, ListShowsTheDisksOwnTextsEscaped) {
    const auto listed = run({"list"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    expect_nothing_obeyed(listed.out);
    for (const Hostile* h : {&clear_screen, &retitle, &line_break})
        EXPECT_NE(listed.out.find(h->shown), std::string::npos) << h->shown << "\n" << listed.out;
}

TEST_F(HostileNames, BrowseShowsSharesRemarksAndFilesEscaped) {
    const auto browsed = run({"browse", "NAS"});
    expect_nothing_obeyed(browsed.out);
    for (const Hostile* h : {&clear_screen, &retitle, &reversed})
        EXPECT_NE(browsed.out.find(h->shown), std::string::npos) << h->shown << "\n"
                                                                 << browsed.out;
}

}  // namespace
}  // namespace kd
