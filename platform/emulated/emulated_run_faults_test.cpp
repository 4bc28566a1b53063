// The emulated machine's faults that a clone run meets, seen through the seam: writes that are
// acknowledged and lost, a target that comes back online, a source that changes under the
// copy, a full disk, a target that cannot be opened for writing, a disk that goes away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <type_traits>
#include <vector>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"
#include "tests/support/transfer_outcome.h"

namespace kd::emulated {
namespace {

using Machine = testing::DescribedMachine;

// Handles from open() let others read and write as well, so opening the same disk again while one
// is still open cannot fail for sharing reasons.
constexpr std::uint32_t share_rw = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;
constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;
constexpr const char* disk1 = R"(\\.\PhysicalDrive1)";

// Goes through sys::host(), so a test must have started its machine first.
Result<sys::Handle> open(const std::string& path, std::uint32_t access,
                         std::uint32_t disposition = sys::OPEN_EXISTING) {
    return sys::host().create_file(path, access, share_rw, disposition, 0);
}

using test::failed;
using test::outcome;

std::vector<std::byte> filled(std::size_t n, std::uint8_t value) {
    return std::vector<std::byte>(n, std::byte{value});
}

// Expects the full n bytes. It has to use EXPECT, since gtest's ASSERT macros cannot be used in a
// function that returns a value; after a short or failed read the caller still gets n bytes, zero
// where nothing was read.
std::vector<std::byte> read(sys::Handle h, std::uint64_t offset, std::size_t n) {
    std::vector<std::byte> buffer(n);
    EXPECT_EQ(outcome(sys::host().read_file_at(h, offset, buffer)), static_cast<std::int64_t>(n));
    return buffer;
}

// The reply holds a 4-byte version and 4 reserved bytes, then the 64-bit attributes at offset 8:
// 16 bytes in all. A failed call gives 0, which looks like an online disk, but the EXPECT has
// already failed the test by then.
std::uint64_t attributes(sys::Handle disk) {
    auto reply = sys::host().device_io_control(disk, sys::IOCTL_DISK_GET_DISK_ATTRIBUTES, {}, 16);
    EXPECT_TRUE(reply);
    return reply ? bytes::load_le<std::uint64_t>(reply->output.data() + 8) : 0;
}

TEST(EmulatedRunFaults, DescriptionErrors) {
    // The right-hand texts are fragments looked for inside the message, so wording around them may
    // change. Entries are counted from 1 in messages, so the first one in a list is "entry 1".
    const std::pair<const char*, const char*> cases[] = {
        {R"("dropped_writes": [{"disk": 1}])", "\"dropped_writes\" entry 1: needs \"offset\""},
        {R"("dropped_writes": [{"file": "a", "offset": 0, "on": "read"}])", "unknown field \"on\""},
        {R"("comes_online": [{"at_byte": 5}])", "\"comes_online\" entry 1: needs a \"disk\""},
        {R"("comes_online": [{"disk": 1}])", "needs \"at_byte\""},
        {R"("changing_reads": [{"disk": 1, "offset": 0, "after_reads": 0}])",
         "\"after_reads\" must be a whole number from 1"},
        {R"("ctrl_c": {})", "\"ctrl_c\": needs \"after_transfers\""},
        {R"("ctrl_c": [{"after_transfers": 1}])", "\"ctrl_c\": must be an object"},
        {R"("ctrl_c": {"after_transfers": 1, "on": "never"})", "\"on\" must be"},
        {R"("disk_full": [{"file": "a"}])", "\"disk_full\" entry 1: needs \"at_byte\""},
        {R"("open_errors": [{"error": 5}])", "\"open_errors\" entry 1: needs a \"path\""},
        {R"("disk_removals": [{"disk": 1, "at_byte": 0, "error": 0}])",
         "\"error\" must be a Win32 error code"},
    };
    // The wrapper opens the outer object and "faults", and the "}}" closes both, so a row holds
    // just the fields under test.
    for (const auto& [fields, expected] : cases) {
        auto d = parse_description(std::string(R"({"faults": {)") + fields + "}}",
                                   "/machines/host.json");
        ASSERT_FALSE(d) << fields;
        EXPECT_NE(d.error().text.find(expected), std::string::npos) << d.error().text;
    }
    // Leaves out the optional fields, so the checks below pin down their defaults.
    auto d = parse_description(R"({"faults": {"ctrl_c": {"after_transfers": 3},
        "disk_full": [{"file": "out/a.img", "at_byte": 4096}],
        "open_errors": [{"path": "out"}], "disk_removals": [{"disk": 2, "at_byte": 0}]}})",
                               "/machines/host.json");
    ASSERT_TRUE(d) << d.error().text;
    // 8 << 20 is 8388608 bytes, the size a transfer gets as its minimum when "min_bytes" is not
    // given.
    EXPECT_EQ(d->faults.ctrl_c->min_bytes, 8u << 20);
    EXPECT_EQ(d->faults.ctrl_c->kinds, ReadTransfer | WriteTransfer);
    EXPECT_EQ(d->faults.disk_full.at(0).error, win32::ERROR_DISK_FULL);
    EXPECT_EQ(d->faults.open_errors.at(0).error, win32::ERROR_ACCESS_DENIED);
    // Without "on", an open error concerns writing only, unlike ctrl_c above, which takes both
    // kinds.
    EXPECT_EQ(d->faults.open_errors.at(0).kinds, WriteTransfer);
    EXPECT_EQ(d->faults.disk_removals.at(0).error, win32::ERROR_DEVICE_NOT_CONNECTED);
}

TEST(EmulatedRunFaults, WritesAcknowledgedButNotStored) {
    // The disk entry is limited by "times" and the file entry is not, so the two halves of the
    // test show a fault that wears off and one that stays.
    Machine m(R"("disks": [{"number": 1, "image": "d1.img"}], "faults": {"dropped_writes": [
        {"disk": 1, "offset": 4096, "length": 512, "times": 1},
        {"file": "out/image.bin", "offset": 100}]})");
    m.disk("d1.img", 512, 64);
    std::filesystem::create_directories(m.folder() / "out");
    // The file is all 'k', so a byte that is still 'k' later shows that a write over it was lost.
    std::ofstream(m.folder() / "out/image.bin") << std::string(1024, 'k');
    auto host = m.start();

    auto disk = open(disk1, read_write);
    ASSERT_TRUE(disk);
    // Kept from before any write, to prove that the lost one left the old bytes in place.
    const auto original = read(*disk, 4096, 512);
    // The lost write still reports all 512 bytes: the caller can find out only by reading back. It
    // uses up the single "times", so the same write is stored the next time.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 4096, filled(512, 0xAA))), 512);
    EXPECT_EQ(read(*disk, 4096, 512), original) << "the first write is lost";
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 4096, filled(512, 0xAA))), 512);
    EXPECT_EQ(read(*disk, 4096, 512), filled(512, 0xAA)) << "the second one is stored";
    sys::host().close_handle(*disk);

    auto file = open((m.folder() / "out/image.bin").string(), read_write);
    ASSERT_TRUE(file);
    // Covers bytes 64 to 127 and so byte 100: acknowledged, then lost. The next write ends at byte
    // 63 and is stored; the third repeats this one and is lost again.
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 64, filled(64, 0x11))), 64);
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 0, filled(64, 0x22))), 64);
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 64, filled(64, 0x11))), 64);
    // The write at the file pointer covers bytes 90 to 109, again over byte 100. Though nothing is
    // stored, the pointer has to move on to 90 + 20 = 110, as after a real write.
    ASSERT_TRUE(sys::host().set_file_pointer(*file, 90, sys::SeekFrom::Begin));
    EXPECT_EQ(outcome(sys::host().write_file(*file, filled(20, 0x33))), 20);
    EXPECT_EQ(outcome(sys::host().set_file_pointer(*file, 0, sys::SeekFrom::Current)), 110);
    auto bytes = read(*file, 0, 128);
    EXPECT_EQ(bytes[0], std::byte{0x22});  // stored
    EXPECT_EQ(bytes[64], std::byte{'k'});  // every write over byte 100 is lost
    // Byte 95 lies before the fault's offset but inside the lost write at 90, so a write is
    // dropped whole and not just from byte 100 on.
    EXPECT_EQ(bytes[95], std::byte{'k'});
    sys::host().close_handle(*file);
}

TEST(EmulatedRunFaults, TheTargetComesBackOnlineAtAByte) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img", "offline": true}],
                 "faults": {"comes_online": [{"disk": 1, "at_byte": 16384}]})");
    m.disk("d1.img", 512, 64);
    auto host = m.start();
    auto disk = open(disk1, read_write);
    ASSERT_TRUE(disk);
    // Covers bytes 0 to 16383 and so stops one short of the trigger.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 0, filled(16384, 0))), 16384);
    // Reads from the trigger byte itself; the content does not matter, and the helper checks the
    // length.
    read(*disk, 16384, 4096);
    EXPECT_EQ(attributes(*disk) & sys::DISK_ATTRIBUTE_OFFLINE, sys::DISK_ATTRIBUTE_OFFLINE)
        << "writes before the byte and reads leave it offline";
    // The first write to reach byte 16384. It succeeds in full, and the disk is online afterwards.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 16384, filled(512, 0))), 512);
    EXPECT_EQ(attributes(*disk) & sys::DISK_ATTRIBUTE_OFFLINE, 0u);

    // Once: taken offline again, it stays so.
    std::vector<std::byte> offline(40);
    // The 40-byte request: its own size at offset 0, the new attributes at 8, and at 16 the mask
    // of the bits to change. Without the mask bit the offline attribute would be left as it is.
    bytes::store_le<std::uint32_t>(offline.data(), 40);
    bytes::store_le<std::uint64_t>(offline.data() + 8, sys::DISK_ATTRIBUTE_OFFLINE);
    bytes::store_le<std::uint64_t>(offline.data() + 16, sys::DISK_ATTRIBUTE_OFFLINE);
    ASSERT_TRUE(
        sys::host().device_io_control(*disk, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES, offline, 0));
    // The very write that brought the disk online before must now leave it offline, because the
    // fault has been used up.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 16384, filled(512, 0))), 512);
    EXPECT_EQ(attributes(*disk) & sys::DISK_ATTRIBUTE_OFFLINE, sys::DISK_ATTRIBUTE_OFFLINE);
    sys::host().close_handle(*disk);
}

TEST(EmulatedRunFaults, ASourceRangeChangesAfterItsReads) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img"}], "faults": {"changing_reads": [
        {"disk": 1, "offset": 8192, "length": 1024, "after_reads": 2}]})");
    m.disk("d1.img", 512, 64);
    auto host = m.start();
    auto disk = open(disk1, sys::GENERIC_READ);
    ASSERT_TRUE(disk);
    // The first of the two counted reads; its bytes are the measure for everything below.
    const auto first = read(*disk, 8192, 1024);
    // The made image starts each sector checked here with its own number, and 8192 / 512 = 16.
    EXPECT_EQ(bytes::load_le<std::uint32_t>(first.data()), 16u);  // sector 16 as made
    EXPECT_EQ(read(*disk, 0, 4096), read(*disk, 0, 4096)) << "other ranges do not count";
    // A read that reaches into the range counts: the second one completes, then the bytes
    // change; every read after sees them changed.
    EXPECT_EQ(read(*disk, 7680, 1024)[512], first[0]);
    auto changed = read(*disk, 8192, 1024);
    // A changed byte is the old one with its bits inverted, so every byte of the range differs
    // from before.
    for (std::size_t i = 0; i < changed.size(); ++i)
        ASSERT_EQ(changed[i], ~first[i]) << i;
    // The change happens once: were the bytes inverted again by a later read, the old content
    // would come back.
    EXPECT_EQ(read(*disk, 8192, 1024), changed);
    // Byte 9216 is the first after the range (8192 + 1024) and starts sector 18, which must keep
    // its content.
    EXPECT_EQ(bytes::load_le<std::uint32_t>(read(*disk, 9216, 512).data()), 18u);
    sys::host().close_handle(*disk);
}

TEST(EmulatedRunFaults, AFullDiskRefusesWritesFromAByte) {
    Machine m(R"("faults": {"disk_full": [{"file": "out/new.img", "at_byte": 65536}]})");
    std::filesystem::create_directories(m.folder() / "out");
    auto host = m.start();
    const auto path = (m.folder() / "out/new.img").string();
    auto file = open(path, read_write, sys::CREATE_NEW);
    ASSERT_TRUE(file);
    // Fills bytes 0 to 65535, right up to the limit, which is still allowed.
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 0, filled(65536, 1))), 65536);
    // Starts 536 bytes below the limit and ends beyond it. The write is refused as a whole, not
    // cut to the part that would fit, as the read of those 536 bytes shows below.
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 65000, filled(1000, 2))),
              failed(win32::ERROR_DISK_FULL));
    EXPECT_EQ(outcome(sys::host().write_file_at(*file, 1 << 20, filled(1, 2))),
              failed(win32::ERROR_DISK_FULL));
    EXPECT_EQ(read(*file, 65000, 536), filled(536, 1)) << "the failed write stored nothing";
    // Moving the pointer past the limit is allowed; making the file one byte longer than 65536 is
    // what fails, and the size stays as it was.
    ASSERT_TRUE(sys::host().set_file_pointer(*file, 65537, sys::SeekFrom::Begin));
    EXPECT_EQ(outcome(sys::host().set_end_of_file(*file)), failed(win32::ERROR_DISK_FULL));
    EXPECT_EQ(outcome(sys::host().file_size(*file)), 65536);
    ASSERT_TRUE(sys::host().set_file_pointer(*file, 4096, sys::SeekFrom::Begin));
    EXPECT_EQ(outcome(sys::host().set_end_of_file(*file)), 0) << "shrinking works";
    sys::host().close_handle(*file);
}

TEST(EmulatedRunFaults, OpensForWritingFailUnderAPath) {
    // The first entry names a folder and covers files under it, with the default error and for
    // writing only. The second names one file, with error 32 for reading too.
    Machine m(R"("faults": {"open_errors": [{"path": "locked"},
                                            {"path": "other/held.img", "error": 32, "on": "both"}]})");
    std::filesystem::create_directories(m.folder() / "locked");
    std::filesystem::create_directories(m.folder() / "other");
    std::ofstream(m.folder() / "locked/old.img") << "data";
    std::ofstream(m.folder() / "other/held.img") << "data";
    auto host = m.start();
    const auto locked = m.folder() / "locked";
    // The refusal has to come before CREATE_NEW makes the file, or a failed open would leave an
    // empty file behind.
    EXPECT_EQ(outcome(open((locked / "new.img").string(), read_write, sys::CREATE_NEW)),
              failed(win32::ERROR_ACCESS_DENIED));
    EXPECT_FALSE(std::filesystem::exists(locked / "new.img"));
    auto reader = open((locked / "old.img").string(), sys::GENERIC_READ);
    EXPECT_TRUE(reader) << "reading is not refused";
    EXPECT_EQ(outcome(open((m.folder() / "other/held.img").string(), sys::GENERIC_READ)),
              failed(win32::ERROR_SHARING_VIOLATION));
    // A neighbour of held.img in the same folder is not touched by the fault.
    auto beside = open((m.folder() / "other/new.img").string(), read_write, sys::CREATE_NEW);
    EXPECT_TRUE(beside);
    // Either open may have failed without ending the test, so only handles that exist are closed.
    for (auto r : {reader, beside})
        if (r) sys::host().close_handle(*r);
}

TEST(EmulatedRunFaults, ADiskRemovedMidCopy) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img"}, {"number": 2, "image": "d2.img"}],
                 "faults": {"disk_removals": [{"disk": 1, "at_byte": 16384}]})");
    m.disk("d1.img", 512, 64);
    m.disk("d2.img", 512, 64);
    auto host = m.start();
    auto disk = open(disk1, read_write);
    auto other = open(R"(\\.\PhysicalDrive2)", read_write);
    ASSERT_TRUE(disk && other);
    // Covers bytes 8192 to 16383 and so ends just before the byte that removes the disk.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 8192, filled(8192, 0))), 8192);
    // The write that reaches the byte fails itself, and so does later use of the handle, even a
    // read at offset 0, far below that byte.
    EXPECT_EQ(outcome(sys::host().write_file_at(*disk, 16384, filled(512, 0))),
              failed(win32::ERROR_DEVICE_NOT_CONNECTED));
    std::vector<std::byte> buffer(512);
    EXPECT_EQ(outcome(sys::host().read_file_at(*disk, 0, buffer)),
              failed(win32::ERROR_DEVICE_NOT_CONNECTED))
        << "everything fails afterwards";
    auto control =
        sys::host().device_io_control(*disk, sys::IOCTL_DISK_GET_DISK_ATTRIBUTES, {}, 16);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().win32_code(), win32::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*disk)),
              failed(win32::ERROR_DEVICE_NOT_CONNECTED));
    // The old handle reports a device that is gone, while a new open no longer finds the path. The
    // old handle is still open here, and access 0 asks for no rights that could be refused.
    EXPECT_EQ(outcome(open(disk1, 0)), failed(win32::ERROR_FILE_NOT_FOUND));
    // Disk 2 takes the same offset without trouble: the fault belongs to disk 1 alone.
    EXPECT_EQ(outcome(sys::host().read_file_at(*other, 16384, buffer)), 512);
    sys::host().close_handle(*disk);
    sys::host().close_handle(*other);
}

}  // namespace
}  // namespace kd::emulated
