// Probing paths, shares, folders and drives for the browser: what each answer becomes, the
// messages shown for failures, and the deadline that keeps a dead host from freezing the console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "cli/browser/drive_list.h"
#include "cli/browser/probe.h"
#include "cli/browser/probe_messages.h"
#include "cli/browser/probe_worker.h"
#include "core/diag/trace.h"
#include "platform/sys.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

using namespace std::chrono_literals;
using Kind = ProbeResult::Kind;

// The leading space lets the hint follow straight after a message's full stop. Only the server
// varies: hint_for("NAS") ends in net use \\NAS\<share> /user:<user>.
const std::string hint_for(const std::string& server) {
    return " This runs elevated, and an elevated session does not inherit the credentials of the "
           "shell that started it - so a share that opens in Explorer can still be closed to it. "
           "In an ADMINISTRATOR command prompt: net use \\\\" +
           server + "\\<share> /user:<user>";
}

// \\NAS: vm (a folder with disk.vhdx, sub\, link -> sub, old = a junction), private (denied),
// C$ and IPC$; \\bare offers only C$; \\asleep never answers. Drives: C: a folder with a label,
// D: an empty CD drive, Z: \\NAS\vm mapped.
class Probing : public ::testing::Test {
  protected:
    // The shares that have a folder all use vm, so private is refused because of its error entry
    // and not because its files differ. The folders named here are made in the body.
    Probing()
        : machine_(R"("executable_path": "Korvadisk",
            "network_hosts": [
              {"name": "NAS", "shares": [
                 {"name": "vm", "folder": "vm", "remark": "Virtual machines"},
                 {"name": "private", "folder": "vm", "error": 5},
                 {"name": "C$", "folder": "vm", "administrative": true},
                 {"name": "IPC$", "type": "ipc", "administrative": true},
                 {"name": "tools", "folder": "vm"}]},
              {"name": "bare", "shares": [{"name": "C$", "folder": "vm", "administrative": true}]},
              {"name": "asleep", "answers": false}],
            "drives": [
              {"letter": "C", "type": "fixed", "folder": "c", "label": "Windows"},
              {"letter": "D", "type": "cdrom"},
              {"letter": "Z", "type": "remote", "remote": "\\\\NAS\\vm"}],
            "linked_connections": true,
            "junctions": ["vm/old"])") {
        const auto& f = machine_.folder();
        // Creates vm on the way to vm/sub, so the file and the links below have a parent to go
        // into.
        std::filesystem::create_directories(f / "vm/sub");
        std::filesystem::create_directories(f / "c");
        // Four bytes, the size the listing test expects for disk.vhdx.
        test::write_file_text(f / "vm/disk.vhdx", "0123");
        std::filesystem::create_directory_symlink(f / "vm/sub", f / "vm/link");
        // Made exactly like link; the description's junctions entry is what sets it apart.
        std::filesystem::create_directory_symlink(f / "vm/sub", f / "vm/old");
        // Started last, when the folders and links the description refers to exist on disk.
        host_ = machine_.start();
    }

    // Declared before host_ and so destroyed after it: the machine outlives the host started from
    // it.
    testing::DescribedMachine machine_;
    std::unique_ptr<sys::ScopedHost> host_;
};

TEST_F(Probing, PathsAreFoldersFilesOrUnreadable) {
    // An error of 0 means no code is expected, and the loop then leaves the code uncompared.
    struct Case {
        std::string path;
        Kind kind;
        std::uint32_t error = 0;
    };
    // Code 5 is access denied, 67 an unknown share name on a host that does answer, 3 a path whose
    // parent folder is missing. Z:\sub reaches the same folder as \\NAS\vm\sub through the mapped
    // drive.
    const Case cases[] = {
        {"\\\\NAS\\vm", Kind::Folder},
        {"\\\\NAS\\vm\\sub", Kind::Folder},
        {"Z:\\sub", Kind::Folder},
        {"C:\\", Kind::Folder},
        {"\\\\NAS\\vm\\disk.vhdx", Kind::File},
        {"\\\\NAS\\vm\\link", Kind::File},  // a symbolic link to a folder is not entered
        {"\\\\NAS\\vm\\old", Kind::File},   // nor is a junction
        {"\\\\NAS\\private", Kind::Unreadable, 5},
        {"\\\\NAS\\nothing", Kind::Unreadable, 67},
        {(machine_.folder() / "missing" / "x").string(), Kind::Unreadable, 3},
    };
    for (const Case& c : cases) {
        const ProbeResult r = probe_path(c.path, 2s);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        if (c.error) {
            EXPECT_EQ(r.error.win32_code(), c.error) << c.path;
        }
    }
}

TEST_F(Probing, FolderListingsKeepReparseTagsAndFailWithTheirMessage) {
    auto listed = list_folder("\\\\NAS\\vm", 2s);
    ASSERT_TRUE(listed) << listed.error().message;
    std::map<std::string, FolderEntry> by_name;
    for (const auto& e : *listed)
        by_name[e.name] = e;
    // Stops the test before the lookups below: operator[] would add a default entry for a missing
    // name, so the count has to be taken first. The four are disk.vhdx, sub, link and old.
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_TRUE(by_name["sub"].is_enterable_folder());
    // The link counts as a directory yet may not be entered, so a caller that tested is_directory
    // alone would follow it.
    EXPECT_TRUE(by_name["link"].is_directory());
    EXPECT_FALSE(by_name["link"].is_enterable_folder());
    EXPECT_FALSE(by_name["old"].is_enterable_folder());
    EXPECT_FALSE(by_name["disk.vhdx"].is_directory());
    EXPECT_EQ(by_name["disk.vhdx"].size, 4u);

    auto denied = list_folder("\\\\NAS\\private", 2s);
    ASSERT_FALSE(denied);
    // A refusal is an answer, so no_answer stays false; the deadline tests with asleep expect it
    // to be true.
    EXPECT_FALSE(denied.error().no_answer);
    EXPECT_EQ(denied.error().message, "\\\\NAS\\private: Access is denied (error 5)." + hint_for("NAS"));
}

TEST_F(Probing, SharesOfferedForBrowsing) {
    auto shares = probe_shares("NAS", 2s);
    ASSERT_TRUE(shares) << shares.error().message;
    // What remains is private, tools and vm, in name order although the description lists vm
    // first.
    ASSERT_EQ(shares->size(), 3u);  // no C$, no IPC$
    EXPECT_EQ((*shares)[0].unc, "\\\\NAS\\private");
    // private has no remark in the description, so the plain word "share" stands in for it.
    EXPECT_EQ((*shares)[0].remark, "share");
    EXPECT_EQ((*shares)[1].name, "tools");
    EXPECT_EQ((*shares)[2].unc, "\\\\NAS\\vm");
    EXPECT_EQ((*shares)[2].remark, "Virtual machines");

    // The host answers, but without C$ nothing is left, and that comes back as an error rather
    // than as a success with an empty list.
    auto none = probe_shares("bare", 2s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "\\\\bare offers no shares you can browse. Type the full \\\\bare\\share above if "
              "you know it.");
    // ghost is not in the description. Error 53 means the network path was not found, which is a
    // failure reported by the call and not a passed deadline.
    auto unknown = probe_shares("ghost", 2s);
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().no_answer);
    EXPECT_EQ(unknown.error().message,
              "\\\\ghost could not be asked for its shares: could not list shares on ghost: "
              "Windows error 53");
}

TEST_F(Probing, AHostThatNeverAnswersIsGivenUpAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_path("\\\\asleep\\x", 200ms).kind, Kind::NoAnswer);
    auto listed = list_folder("\\\\asleep\\x\\y", 200ms);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().no_answer);
    // The text gives the program's six seconds whatever deadline was passed, so a wait of 200 ms
    // still reads as 6s.
    EXPECT_EQ(listed.error().message,
              "\\\\asleep\\x\\y did not answer within 6s." + hint_for("asleep"));
    auto shares = probe_shares("asleep", 200ms);
    ASSERT_FALSE(shares);
    EXPECT_TRUE(shares.error().no_answer);
    EXPECT_EQ(shares.error().message, "\\\\asleep did not answer within 6s." + hint_for("asleep"));
    // Three deadlines of 200 ms add up to about 600 ms; 2s leaves slack for a busy machine yet
    // catches a question that waited the default six seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The thread left behind at the deadline does not wait for as long as the process lives: its
// file call is cancelled and it ends.
TEST_F(Probing, AnAbandonedQuestionIsCancelledAndItsThreadEnds) {
    // Shared pointers captured by value, because the abandoned thread is detached and may still
    // store into them after the test has returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto failed_with = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto answer = ask_with_deadline(
        "cancel test",
        [ended, failed_with] {
            // Blocks until ask_with_deadline cancels the call, once the 200 ms are over.
            auto listed = sys::host().list_directory("\\\\asleep\\share");
            // Stored before ended, so that the code is already there when the loop below sees
            // ended set.
            if (!listed) failed_with->store(listed.error().code);
            ended->store(true);
            return listed.has_value();
        },
        200ms);
    // Tests that the optional is empty, not that the operation returned false.
    EXPECT_FALSE(answer);
    // A detached thread cannot be joined, so its end is polled. The 5s limit makes a cancellation
    // that does not work fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended->load());
    // An HRESULT: 0x80070000 marks a Win32 error and the low part, 0x3E3, is its code 995.
    EXPECT_EQ(failed_with->load(), 0x800703E3u);  // ERROR_OPERATION_ABORTED
}

// A question that takes more than a moment says what it waits for, once; a quick answer says
// nothing.
TEST_F(Probing, ASlowQuestionAnnouncesWhatItWaitsFor) {
    std::vector<std::string> announced;
    // The listener runs on the thread that asks, so the vector needs no lock.
    set_probe_wait_listener([&](const std::string& place) { announced.push_back(place); });
    // 600 ms lies beyond the 300 ms mark, so the wait is announced once and then runs on to its
    // deadline.
    EXPECT_EQ(probe_path("\\\\asleep\\share\\x", 600ms).kind, Kind::NoAnswer);
    (void)probe_shares("asleep", 600ms);
    (void)probe_path("\\\\NAS\\vm", 2s);
    (void)probe_path("\\\\asleep\\y", 100ms);  // over before a moment has passed
    // The listener sits in a static slot and captures this test's vector by reference, so it has
    // to be removed before the vector goes away.
    set_probe_wait_listener({});
    // One entry for each of the two 600 ms questions, shortened to the server. The 100 ms question
    // adds none, because its deadline comes before the 300 ms mark.
    EXPECT_EQ(announced, (std::vector<std::string>{"\\\\asleep", "\\\\asleep"}));
    EXPECT_EQ(probe_wait_text("\\\\nas"), "waiting for \\\\nas (up to 6 s)");
    EXPECT_EQ(waited_place("D:\\images\\a.vhdx"), "D:\\");
    EXPECT_EQ(waited_place("\\\\nas"), "\\\\nas");
}

TEST_F(Probing, TheProgramWaitsSixSecondsAndNoLonger) {
    const auto started = std::chrono::steady_clock::now();
    // No deadline is passed, so this measures the default and really takes six seconds.
    const ProbeResult r = probe_path("\\\\asleep\\share");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.kind, Kind::NoAnswer);
    EXPECT_GE(waited, 6s);
    // Half a second is allowed for starting the thread and waking up again.
    EXPECT_LT(waited, 6500ms);
}

TEST_F(Probing, EachQuestionAndItsOutcomeGoIntoTheTrace) {
    auto path = start_trace();
    ASSERT_TRUE(path) << path.error().message();
    (void)probe_path("\\\\NAS\\vm", 2s);
    (void)list_folder("\\\\asleep\\x", 100ms);
    (void)probe_shares("NAS", 2s);
    const std::string text = test::read_file_text(*path);
    // A question leaves one line when it is asked and one with its outcome. The closing line break
    // keeps the first from matching inside the second.
    const char* expected[] = {
        "  probe: metadata \\\\NAS\\vm\n",
        "  probe: metadata \\\\NAS\\vm -> answered\n",
        "  probe: read_dir \\\\asleep\\x\n",
        "  probe: read_dir \\\\asleep\\x -> TIMED OUT\n",
        "  probe: shares \\\\NAS\n",
        "  probe: shares \\\\NAS -> answered\n",
    };
    std::size_t at = 0;
    for (const char* line : expected) {
        // Searching from the previous hit checks the order as well as the presence; other trace
        // lines may lie in between.
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

TEST_F(Probing, DrivesAreListedWithWhatEachKindMayBeAsked) {
    const std::vector<DriveInfo> drives = list_drives();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].root, "C:\\");
    EXPECT_EQ(drives[0].label, "Windows");
    ASSERT_TRUE(drives[0].free_bytes && drives[0].total_bytes);
    // The description gives no sizes, so only the wording around them is compared.
    EXPECT_TRUE(drive_description(drives[0]).starts_with("Local Disk  Windows  "));
    EXPECT_NE(drive_description(drives[0]).find(" free of "), std::string::npos);

    EXPECT_EQ(drives[1].root, "D:\\");
    EXPECT_EQ(drive_description(drives[1]), "CD/DVD");  // an empty drive is not asked

    EXPECT_EQ(drives[2].root, "Z:\\");
    EXPECT_EQ(drives[2].remote, "\\\\NAS\\vm");
    // Empty although the share behind Z: answers; a network drive is described by its remote path
    // instead.
    EXPECT_FALSE(drives[2].free_bytes);
    EXPECT_EQ(drive_description(drives[2]), "Network  \\\\NAS\\vm");
}

// Drive mappings belong to the session that made them: this elevated program does not see a
// drive mapped in Explorer, and a path on it says so and offers the \\server\share form.
TEST(MappedDrives, AnElevatedProgramSeesThemOnlyWithLinkedConnections) {
    // Left without a closing member so that the loop can append linked_connections for its second
    // round.
    const char* description = R"("network_hosts": [{"name": "NAS", "shares": [
            {"name": "vm", "folder": "vm"}]}],
          "drives": [{"letter": "C", "type": "fixed", "folder": "vm"},
                     {"letter": "Z", "type": "remote", "remote": "\\\\NAS\\vm"}])";
    for (const bool linked : {false, true}) {
        testing::DescribedMachine m(std::string(description) +
                                    (linked ? R"(, "linked_connections": true)" : ""));
        std::filesystem::create_directories(m.folder() / "vm");
        auto host = m.start();
        // Bit 0 of the mask stands for A:, so Z: is bit 25.
        EXPECT_EQ((sys::host().logical_drives() >> 25) & 1u, linked ? 1u : 0u);
        auto listed = list_folder("Z:\\", 1s);
        EXPECT_EQ(listed.has_value(), linked);
        if (!linked) {
            EXPECT_NE(listed.error().message.find(
                          "There is no drive Z: in this session. A drive mapped in Explorer"),
                      std::string::npos)
                << listed.error().message;
        }
    }
}

TEST(ProbeMessages, TextsForFailures) {
    sys::ScopedHost scope(sys::make_platform_host().value());  // the system's error texts
    struct Case {
        std::string path;
        Error error;
        std::string message;
    };
    // This path names no server, so the hint for error 5 falls back to the word "server" in its
    // net use command.
    const std::string local = "C:\\images\\gone";
    // The refusals 5 and 65 are followed by the credentials hint, while 3 and 64 get the system's
    // text alone. An error made from a text with code 0 is shown without a number.
    const Case cases[] = {
        {"\\\\nas\\vm\\x", win32_error(5),
         "\\\\nas\\vm\\x: Access is denied (error 5)." + hint_for("nas")},
        {"\\\\nas", win32_error(65), "\\\\nas: Network access is denied (error 65)." + hint_for("nas")},
        {local, win32_error(5), local + ": Access is denied (error 5)." + hint_for("server")},
        {local, win32_error(3), local + ": The system cannot find the path specified (error 3)."},
        {"\\\\nas\\vm", win32_error(64),
         "\\\\nas\\vm: The specified network name is no longer available (error 64)."},
        {"\\\\nas", make_error(0, "no such thing"), "\\\\nas: no such thing."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_message(c.path, c.error), c.message) << c.path;
    EXPECT_EQ(timeout_message("\\\\nas"), "\\\\nas did not answer within 6s." + hint_for("nas"));
    // Two backslashes with no name after them leave no server to quote, so the same fallback word
    // appears.
    EXPECT_EQ(timeout_message("\\\\"), "\\\\ did not answer within 6s." + hint_for("server"));
    EXPECT_EQ(drive_kind_text(sys::DRIVE_RAMDISK), "RAM Disk");
    EXPECT_EQ(drive_kind_text(sys::DRIVE_REMOVABLE), "Removable");
    EXPECT_EQ(drive_kind_text(sys::DRIVE_NO_ROOT_DIR), "Unknown");
}

}  // namespace
}  // namespace kd
