// The emulated machine's network and drive letters: other hosts' share lists with their status
// codes, UNC paths through the ordinary file calls, shares that fail, denied folders, reparse
// tags of links, drive letters with their types, labels and mapped network drives, and a host
// that never answers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/machine_description.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"

namespace kd::emulated {
namespace {

using testing::DescribedMachine;

// Turns a failure into its bare Win32 number, so that the tests compare codes and do not depend on
// message texts.
std::uint32_t code_of(const Error& e) {
    return e.win32_code();
}

// A host NAS with a disk share, a denied share, a dropped share, an administrative share, a
// print queue and IPC$; a host that never answers; drives C: (a folder), D: (an empty CD
// drive), Z: (NAS\backups mapped).
class NetworkAndDrives : public ::testing::Test {
  protected:
    // The body lays out the tree the description names and starts the machine last, so the tests
    // meet it complete. nas/private and nas/flaky get no folder here, yet the tests expect errors
    // 5 and 64 from those shares, so a described error has to win over a missing folder.
    NetworkAndDrives()
        : machine_(R"("network_hosts": [
              {"name": "NAS", "shares": [
                 {"name": "backups", "folder": "nas/backups", "remark": "Nightly images"},
                 {"name": "private", "folder": "nas/private", "error": 5},
                 {"name": "flaky", "folder": "nas/flaky", "error": 64},
                 {"name": "C$", "folder": "nas/c", "administrative": true, "remark": "Default share"},
                 {"name": "Laser", "type": "print"},
                 {"name": "IPC$", "type": "ipc", "administrative": true}]},
              {"name": "refuser", "enum_status": 5},
              {"name": "asleep", "answers": false, "shares": [{"name": "x", "folder": "nas"}]}],
            "drives": [
              {"letter": "C", "type": "fixed", "folder": "c", "label": "Windows"},
              {"letter": "d", "type": "cdrom"},
              {"letter": "Z", "type": "remote", "remote": "\\\\NAS\\backups"}],
            "linked_connections": true,
            "junctions": ["nas/backups/old"],
            "denied_folders": ["nas/backups/locked"])") {
        const auto& f = machine_.folder();
        std::filesystem::create_directories(f / "nas/backups/sub");
        // inner really exists, so a refusal to reach it comes from the denied folder above it and
        // not from a missing path.
        std::filesystem::create_directories(f / "nas/backups/locked/inner");
        std::filesystem::create_directories(f / "nas/c");
        std::filesystem::create_directories(f / "c");
        // Ten digits, each equal to its own offset: the tests rely on the size being 10 and on the
        // byte at offset 3 being '3'.
        test::write_file_text(f / "nas/backups/sub/disk.vhdx", "0123456789");
        // Both links are made as native directory symlinks to the same folder. What sets old apart
        // is its entry under "junctions", which is why it must show a mount point tag while link
        // shows a symlink tag.
        std::filesystem::create_directory_symlink(f / "nas/backups/sub", f / "nas/backups/link");
        std::filesystem::create_directory_symlink(f / "nas/backups/sub", f / "nas/backups/old");
        host_ = machine_.start();
    }

    // Members are destroyed in reverse order of declaration, so host_ goes before the machine it
    // was started from. Swapping the two would turn that round.
    DescribedMachine machine_;
    std::unique_ptr<sys::ScopedHost> host_;
};

TEST_F(NetworkAndDrives, ShareListsAnswerAsTheServersWould) {
    const sys::ShareEnumAnswer nas = sys::host().net_share_enum("\\\\nas");
    ASSERT_EQ(nas.status, 0u);
    // Shares with an error of their own are listed too: the error belongs to using the share, not
    // to naming it. The indexes below rely on the list keeping the description's order.
    ASSERT_EQ(nas.shares.size(), 6u);
    EXPECT_EQ(nas.shares[0].name, "backups");
    EXPECT_EQ(nas.shares[0].type, sys::STYPE_DISKTREE);
    EXPECT_EQ(nas.shares[0].remark, "Nightly images");
    // A disk share has type 0, so an administrative one shows the special bit and nothing else.
    EXPECT_EQ(nas.shares[3].type, sys::STYPE_SPECIAL);
    EXPECT_EQ(nas.shares[4].type, 1u);                           // print queue
    EXPECT_EQ(nas.shares[5].type, sys::STYPE_SPECIAL | 3u);     // IPC$

    // An unknown host and a known one that refuses must stay apart: the first gives a bad network
    // path, the second its described enum_status of 5.
    EXPECT_EQ(sys::host().net_share_enum("\\\\elsewhere").status, win32::ERROR_BAD_NETPATH);
    EXPECT_EQ(sys::host().net_share_enum("\\\\refuser").status, win32::ERROR_ACCESS_DENIED);
}

TEST_F(NetworkAndDrives, UncPathsReachTheSharesThroughTheFileCalls) {
    // "Backups" here and "nas" further down differ in case from the description, so host and share
    // names have to match without regard to case.
    auto listed = sys::host().list_directory("\\\\NAS\\Backups\\sub");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "disk.vhdx");
    EXPECT_EQ((*listed)[0].size, 10u);

    auto attributes = sys::host().file_attribute_data("\\\\nas\\backups\\sub\\disk.vhdx");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 10u);
    EXPECT_EQ(attributes->attributes & sys::FILE_ATTRIBUTE_DIRECTORY, 0u);

    // Through a mapped drive letter too, and read back.
    auto h = sys::host().create_file("Z:\\sub\\disk.vhdx", sys::GENERIC_READ, sys::FILE_SHARE_READ,
                                     sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(h) << h.error().message();
    sys::OwnedHandle owned(*h);
    std::array<std::byte, 4> bytes{};
    // The new handle starts at offset 0, so the four bytes are "0123" and the last of them is '3'.
    ASSERT_EQ(sys::host().read_file(*h, bytes).value_or(0), 4u);
    EXPECT_EQ(bytes[3], std::byte{'3'});
}

TEST_F(NetworkAndDrives, PathsThatCannotBeReachedFailWithWindowsErrors) {
    struct Case {
        const char* path;
        std::uint32_t error;
    };
    // The network rows go from the outside in: host, share, then folders under the share. Nothing
    // called x is created under flaky, so its row also shows that the share's error comes before a
    // missing file.
    const Case cases[] = {
        {"\\\\elsewhere\\backups", win32::ERROR_BAD_NETPATH},
        {"\\\\NAS\\nothing", win32::ERROR_BAD_NET_NAME},
        {"\\\\NAS\\Laser", win32::ERROR_BAD_NET_NAME},  // not a disk share
        {"\\\\NAS\\private", win32::ERROR_ACCESS_DENIED},
        {"\\\\NAS\\flaky\\x", win32::ERROR_NETNAME_DELETED},
        {"\\\\NAS\\backups\\locked", win32::ERROR_ACCESS_DENIED},  // its contents
        {"\\\\NAS\\backups\\locked\\inner", win32::ERROR_ACCESS_DENIED},
        {"D:\\", win32::ERROR_NOT_READY},  // no disc in the drive
    };
    for (const Case& c : cases) {
        auto listed = sys::host().list_directory(c.path);
        // Stops the test at a path that can be listed after all, because the next line needs an
        // error to read.
        ASSERT_FALSE(listed) << c.path;
        EXPECT_EQ(code_of(listed.error()), c.error) << c.path;
    }
    // A denied folder's own attributes stay readable (they come from its parent's listing);
    // nothing inside it is.
    EXPECT_TRUE(sys::host().file_attribute_data("\\\\NAS\\backups\\locked"));
    auto inside = sys::host().file_attribute_data("\\\\NAS\\backups\\locked\\inner");
    ASSERT_FALSE(inside);
    EXPECT_EQ(code_of(inside.error()), win32::ERROR_ACCESS_DENIED);
    // a.vhd does not exist, and neither does the share's folder. The expected code is still the
    // share's own error 5 and not a missing file.
    auto opened = sys::host().create_file("\\\\NAS\\private\\a.vhd", sys::GENERIC_READ, 0,
                                          sys::OPEN_EXISTING, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(code_of(opened.error()), win32::ERROR_ACCESS_DENIED);
}

TEST_F(NetworkAndDrives, LinksAreReparsePointsWithTheirTags) {
    auto listed = sys::host().list_directory("\\\\NAS\\backups");
    ASSERT_TRUE(listed);
    // Keyed by name, so the test does not depend on the order in which the entries are listed.
    std::map<std::string, sys::FindData> by_name;
    for (const auto& e : *listed)
        by_name[e.name] = e;
    const std::uint32_t link_folder =
        sys::FILE_ATTRIBUTE_DIRECTORY | sys::FILE_ATTRIBUTE_REPARSE_POINT;
    // Compared for equality, so an extra attribute bit fails the test just as a missing one does.
    EXPECT_EQ(by_name["link"].attributes, link_folder);
    EXPECT_EQ(by_name["link"].reparse_tag, sys::IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(by_name["old"].reparse_tag, sys::IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_EQ(by_name["sub"].reparse_tag, 0u);
    // Asking for the path itself must describe the link. Following it would describe sub, a plain
    // folder whose tag is 0.
    auto junction = sys::host().file_attribute_data("\\\\NAS\\backups\\old");
    ASSERT_TRUE(junction);
    EXPECT_EQ(junction->attributes, link_folder);
    EXPECT_EQ(junction->reparse_tag, sys::IO_REPARSE_TAG_MOUNT_POINT);
}

TEST_F(NetworkAndDrives, DriveLettersWithTheirTypesLabelsAndConnections) {
    sys::Host& h = sys::host();
    // Bit 0 is A:, so C: is bit 2, D: bit 3 and Z: bit 25. D: counts although its drive is empty
    // and its letter is described in lower case.
    EXPECT_EQ(h.logical_drives(), (1u << 2) | (1u << 3) | (1u << 25));
    EXPECT_EQ(h.drive_type("C:\\"), sys::DRIVE_FIXED);
    EXPECT_EQ(h.drive_type("d:/"), sys::DRIVE_CDROM);
    EXPECT_EQ(h.drive_type("Z:\\"), sys::DRIVE_REMOTE);
    EXPECT_EQ(h.drive_type("Q:\\"), sys::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(h.drive_type("C:"), sys::DRIVE_NO_ROOT_DIR);  // a root needs its separator

    EXPECT_EQ(h.network_connection("Z:", 1024).value_or("?"), "\\\\NAS\\backups");
    // "\\NAS\backups" is 13 characters and its terminating zero.
    EXPECT_EQ(h.network_connection("Z:", 14).value_or("?"), "\\\\NAS\\backups");
    // Room for the 13 characters but not for the zero after them, so the call must fail and not
    // hand back a cut name.
    auto short_buffer = h.network_connection("Z:", 13);
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(code_of(short_buffer.error()), win32::ERROR_MORE_DATA);
    // A local drive and a letter that is not in use give the same answer. With a separator the
    // text is not a device name, hence the different error on the last of the three.
    EXPECT_EQ(code_of(h.network_connection("C:", 1024).error()), win32::ERROR_NOT_CONNECTED);
    EXPECT_EQ(code_of(h.network_connection("Q:", 1024).error()), win32::ERROR_NOT_CONNECTED);
    EXPECT_EQ(code_of(h.network_connection("C:\\", 1024).error()), win32::ERROR_BAD_DEVICE);

    std::array<char16_t, 256> label{};
    std::array<char16_t, 64> file_system{};
    ASSERT_TRUE(h.get_volume_information("C:\\", label, file_system));
    EXPECT_EQ(std::u16string(label.data()), u"Windows");
    EXPECT_EQ(std::u16string(file_system.data()), u"NTFS");
    auto space = h.get_disk_free_space("C:\\");
    ASSERT_TRUE(space) << space.error().message();
    EXPECT_GT(space->total, 0u);
    // The CD drive exists, as its drive type shows, but holds no disc: the error speaks of
    // readiness, not of a missing path.
    auto empty_drive = h.get_volume_information("D:\\", label, file_system);
    ASSERT_FALSE(empty_drive);
    EXPECT_EQ(code_of(empty_drive.error()), win32::ERROR_NOT_READY);
}

TEST_F(NetworkAndDrives, AHostThatNeverAnswersKeepsItsCallerWaiting) {
    // The waiting threads are left behind on purpose: nothing they hold is shared.
    auto enumeration = std::async(std::launch::async, [] {
        return sys::host().net_share_enum("\\\\asleep").status;
    });
    auto listing = std::async(std::launch::async, [] {
        return sys::host().list_directory("\\\\asleep\\x").has_value();
    });
    // Both calls are already under way during these 300 ms, so one more millisecond is enough for
    // the second check.
    EXPECT_EQ(enumeration.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    // A std::async future would wait for its thread when destroyed: hand both to threads that
    // are never joined.
    std::thread([f = std::move(enumeration)]() mutable { f.wait(); }).detach();
    // The closure owns the future and blocks in wait(), so the future's destructor, which would
    // block too, does not run on the test's thread.
    std::thread([f = std::move(listing)]() mutable { f.wait(); }).detach();
}

TEST(EmulatedNetworkDescription, RejectsWhatCannotBeANetworkOrADrive) {
    // Each row breaks one rule: a host without a name, a separator in a name, names equal but for
    // case, a disk share without a folder, an unknown type, a misspelt field ("answer" for
    // "answers"), a letter of two characters, the same letter twice, a remote drive without a
    // target or with one lacking its leading separators, a target on a drive not marked remote,
    // and a text where a list belongs.
    const char* bad[] = {
        R"("network_hosts": [{"shares": []}])",
        R"("network_hosts": [{"name": "a\\b"}])",
        R"("network_hosts": [{"name": "a"}, {"name": "A"}])",
        R"("network_hosts": [{"name": "a", "shares": [{"name": "s"}]}])",  // no folder
        R"("network_hosts": [{"name": "a", "shares": [{"name": "s", "type": "fax", "folder": "x"}]}])",
        R"("network_hosts": [{"name": "a", "answer": false}])",
        R"("drives": [{"letter": "CD"}])",
        R"("drives": [{"letter": "C"}, {"letter": "c"}])",
        R"("drives": [{"letter": "Z", "type": "remote"}])",
        R"("drives": [{"letter": "Z", "type": "remote", "remote": "NAS\\x"}])",
        R"("drives": [{"letter": "C", "remote": "\\\\NAS\\x"}])",
        R"("junctions": "x")",
    };
    for (const char* fields : bad) {
        // The braces turn a row into a whole JSON object. Parsing alone must refuse it; no machine
        // is started.
        auto parsed = parse_description(std::string("{") + fields + "}", "/machine/host.json");
        EXPECT_FALSE(parsed) << fields;
    }
}

}  // namespace
}  // namespace kd::emulated
