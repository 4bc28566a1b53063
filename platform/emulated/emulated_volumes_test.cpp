// The emulated machine's volumes through the seam: the buffer protocols of the volume calls,
// the volume devices' extents, locks, dismounts and bytes, and the description's checks.
#include "platform/emulated/emulated_volumes.h"

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "platform/emulated/emulated_host.h"
#include "platform/volume_ioctl.h"
#include "tests/support/described_machine.h"

namespace kd::emulated {
namespace {

// Sharing is enforced on volume devices, so each handle here shares both reading and writing.
// Several handles can then stand open on one volume, and a refusal in these tests comes from a
// lock, not from a sharing conflict.
constexpr std::uint32_t share_rw = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;
constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;

// Keeps the low 16 bits, where an HRESULT made from a Win32 error carries that error: 0x80070005
// gives 5. Tests can then compare with the plain win32 constants.
std::uint32_t win32_code(const Error& e) {
    return e.code & 0xFFFF;
}

// Access 0 asks for metadata only; the data rights in `access` are what a volume lock refuses.
Result<sys::Handle> open(const std::string& path, std::uint32_t access, std::uint32_t flags = 0) {
    return sys::host().create_file(path, access, share_rw, sys::OPEN_EXISTING, flags);
}

// Disk 0: 64 sectors; disk 1: 64 sectors; each sector begins with its number.
// Volume A lies on sectors 8-15 of disk 0 and 4-7 of disk 1; B is RAW on sectors 32-39 of
// disk 0; C will not lock, D will not dismount, E cannot be opened at all.
const char* machine = R"("disks": [
    {"number": 0, "image": "d0.img"}, {"number": 1, "image": "d1.img"}
  ],
  "system_drive": "C:",
  "volumes": [
    {"guid": "00000000-0000-0000-0000-00000000000a", "file_system": "NTFS", "label": "A",
     "mount_points": ["a", "/"],
     "extents": [{"disk": 0, "offset": 4096, "length": 4096},
                 {"disk": 1, "offset": 2048, "length": 2048}]},
    {"guid": "00000000-0000-0000-0000-00000000000b",
     "extents": [{"disk": 0, "offset": 16384, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000c", "file_system": "NTFS", "lock_error": 5,
     "extents": [{"disk": 0, "offset": 20480, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-00000000000d", "file_system": "NTFS", "dismount_error": 31,
     "extents": [{"disk": 0, "offset": 20992, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-00000000000e", "open_error": 21}
  ])";

// The path has no trailing separator, so it names the device. Calls that want a volume root need
// "\\" appended, and the tests also pass the bare form to see it refused.
std::string device(char which) {
    return std::string(R"(\\?\Volume{00000000-0000-0000-0000-00000000000)") + which + "}";
}

// `host` is declared after `described`, so it is destroyed first, while the description and its
// disk images still exist.
struct Machine {
    Machine() : described(machine) {
        // The image names must match those in the description, and both disks must be added before
        // start(). At 64 sectors of 512 bytes each disk has 32768 bytes, which holds the farthest
        // extent, ending at 21504.
        described.disk("d0.img", 512, 64);
        described.disk("d1.img", 512, 64);
        host = described.start();
    }
    testing::DescribedMachine described;
    std::unique_ptr<sys::ScopedHost> host;
};

TEST(EmulatedVolumes, EnumerationAndPathNamesFollowTheBufferProtocols) {
    Machine m;
    // The prefix `\\?\Volume{` takes 11 characters, the GUID 36 and the closing `}\` 2, which
    // makes 49; the zero brings it to 50. The array of 49 below lacks room for just that zero.
    std::array<char16_t, 50> exact{};  // "\\?\Volume{GUID}\" and its zero
    std::array<char16_t, 49> short_by_one{};
    auto refused = sys::host().find_first_volume(short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(win32_code(refused.error()), win32::ERROR_FILENAME_EXCED_RANGE);
    auto find = sys::host().find_first_volume(exact);
    ASSERT_TRUE(find);
    EXPECT_EQ(std::u16string(exact.data()),
              u"\\\\?\\Volume{00000000-0000-0000-0000-00000000000a}\\");
    // Five volumes are described and find_first_volume gave the first, so four remain. The volume
    // with an open_error is counted too: enumeration does not depend on a volume being able to
    // open.
    int more = 0;
    while (sys::host().find_next_volume(*find, exact))
        ++more;
    EXPECT_EQ(more, 4);
    // The loop already ended on a failing call. Asking once more shows that an exhausted search
    // keeps failing, and gives the error code to check.
    auto end = sys::host().find_next_volume(*find, exact);
    EXPECT_EQ(win32_code(end.error()), win32::ERROR_NO_MORE_FILES);
    sys::host().find_volume_close(*find);

    // Mount points: the first call without a buffer learns the length.
    const std::string a = device('a') + "\\";
    std::uint32_t length = 0;
    auto sized = sys::host().get_volume_path_names(a, {}, length);
    ASSERT_FALSE(sized);
    EXPECT_EQ(win32_code(sized.error()), win32::ERROR_MORE_DATA);
    // The description's relative mount point "a" is resolved against the machine's folder, and the
    // reported name gains a trailing separator.
    const std::u16string folder = m.described.folder().u16string() + u"/a/";
    // Each name ends with its own zero and one more zero ends the list. The zeros are added as
    // single characters because a string literal would be cut at the first one.
    const std::u16string expected = folder + u'\0' + u"/" + u'\0' + u'\0';
    EXPECT_EQ(length, expected.size());
    // Filled with 'x' so that a place the call leaves unwritten, such as the final zero, makes the
    // comparison fail.
    std::u16string names(length, u'x');
    std::uint32_t copied = 0;
    ASSERT_TRUE(sys::host().get_volume_path_names(a, names, copied));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(copied, expected.size());
    sized = sys::host().get_volume_path_names(device('b') + "\\", {}, length);
    EXPECT_EQ(length, 1u);  // no mount points: the list's final zero
    // Without its trailing separator the path is a device name, not a volume name, and is refused
    // before any length matters.
    EXPECT_EQ(win32_code(sys::host().get_volume_path_names(device('a'), {}, length).error()),
              win32::ERROR_INVALID_NAME);

    // Information: a RAW volume has none, a closed device gives its error.
    std::array<char16_t, 261> label{}, file_system{};
    ASSERT_TRUE(sys::host().get_volume_information(a, label, file_system));
    EXPECT_EQ(std::u16string(label.data()), u"A");
    EXPECT_EQ(std::u16string(file_system.data()), u"NTFS");
    ASSERT_TRUE(sys::host().get_volume_information("/", label, file_system));  // by mount point
    struct Refusal {
        std::string root;
        std::uint32_t error;
    };
    // Both calls resolve the root in the same way, so one table serves the information and the
    // free space of each path.
    const Refusal refusals[] = {
        {device('b') + "\\", win32::ERROR_UNRECOGNIZED_VOLUME},
        {device('e') + "\\", win32::ERROR_NOT_READY},
        {device('a'), win32::ERROR_INVALID_NAME},
    };
    for (const Refusal& r : refusals) {
        auto info = sys::host().get_volume_information(r.root, label, file_system);
        ASSERT_FALSE(info) << r.root;
        EXPECT_EQ(win32_code(info.error()), r.error) << r.root;
        auto space = sys::host().get_disk_free_space(r.root);
        ASSERT_FALSE(space) << r.root;
        EXPECT_EQ(win32_code(space.error()), r.error) << r.root;
    }
    EXPECT_EQ(sys::host().environment("SystemDrive"), "C:");
}

TEST(EmulatedVolumes, ExtentsAnswerInTheWindowsLayout) {
    Machine m;
    // Access 0 is enough to ask for the extents.
    auto h = open(device('a'), 0);
    ASSERT_TRUE(h) << h.error().message();
    // The count takes the first 8 bytes with its padding, and each record takes 24: disk number at
    // 0, offset at 8, length at 16. One record therefore needs 32 bytes, and 31 is refused
    // outright instead of being answered in part.
    auto small =
        sys::host().device_io_control(*h, sys::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 31);
    ASSERT_FALSE(small);
    EXPECT_EQ(win32_code(small.error()), win32::ERROR_INVALID_PARAMETER);
    // Room for one record of two: the count and the first record, and "more data".
    auto partial =
        sys::host().device_io_control(*h, sys::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 55);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->more_data);
    ASSERT_EQ(partial->output.size(), 32u);
    // The count tells how many extents exist, not how many were returned, so a caller can work out
    // the full size: 8 + 2 * 24 = 56.
    EXPECT_EQ(bytes::load_le<std::uint32_t>(partial->output.data()), 2u);
    // The first record starts at 8 and its offset field lies 8 further on.
    EXPECT_EQ(bytes::load_le<std::uint64_t>(partial->output.data() + 16), 4096u);
    auto whole =
        sys::host().device_io_control(*h, sys::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 56);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->more_data);
    ASSERT_EQ(whole->output.size(), 56u);
    // The second record follows the header and the first one: 8 + 24 = 32.
    const std::byte* second = whole->output.data() + 32;
    EXPECT_EQ(bytes::load_le<std::uint32_t>(second), 1u);
    EXPECT_EQ(bytes::load_le<std::uint64_t>(second + 8), 2048u);
    EXPECT_EQ(bytes::load_le<std::uint64_t>(second + 16), 2048u);
    sys::host().close_handle(*h);

    // The described open_error applies even to a metadata open.
    auto closed = open(device('e'), 0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(win32_code(closed.error()), win32::ERROR_NOT_READY);
    auto unknown = open(R"(\\?\Volume{00000000-0000-0000-0000-000000000000})", 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(win32_code(unknown.error()), win32::ERROR_FILE_NOT_FOUND);
}

TEST(EmulatedVolumes, LocksAndDismountsWithTheirFaults) {
    Machine m;
    // Turns success into 0, so that outcomes can be compared as plain numbers.
    auto control = [](sys::Handle h, std::uint32_t code) -> std::uint32_t {
        auto r = sys::host().device_io_control(h, code, {}, 0);
        return r ? 0 : win32_code(r.error());
    };
    struct Case {
        char volume;
        std::uint32_t lock, dismount;
    };
    // The two faults are independent: C refuses the lock yet dismounts without one, while D takes
    // the lock and then fails to dismount.
    const Case cases[] = {
        {'a', 0, 0},
        {'c', win32::ERROR_ACCESS_DENIED, 0},
        {'d', 0, win32::ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        auto h = open(device(c.volume), read_write);
        ASSERT_TRUE(h);
        EXPECT_EQ(control(*h, sys::FSCTL_LOCK_VOLUME), c.lock) << c.volume;
        EXPECT_EQ(control(*h, sys::FSCTL_DISMOUNT_VOLUME), c.dismount) << c.volume;
        sys::host().close_handle(*h);
    }

    // A lock is exclusive: others cannot reach the data or lock it too, until it is released.
    auto first = open(device('a'), read_write);
    // Opened before the lock is taken. A handle with access 0 does not stand in the way of the
    // lock, unlike the reader further down.
    auto metadata = open(device('a'), 0);
    ASSERT_TRUE(first && metadata);
    EXPECT_EQ(control(*first, sys::FSCTL_LOCK_VOLUME), 0u);
    auto second = open(device('a'), read_write);
    ASSERT_FALSE(second);
    EXPECT_EQ(win32_code(second.error()), win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(control(*metadata, sys::FSCTL_LOCK_VOLUME), win32::ERROR_ACCESS_DENIED);
    // The volume is locked, but by another handle, and only the holder can unlock it.
    EXPECT_EQ(control(*metadata, sys::FSCTL_UNLOCK_VOLUME), 158u);  // ERROR_NOT_LOCKED
    // Closing the holder releases the lock without an unlock call, so the handle with access 0 can
    // take it next.
    sys::host().close_handle(*first);
    EXPECT_EQ(control(*metadata, sys::FSCTL_LOCK_VOLUME), 0u);
    sys::host().close_handle(*metadata);

    // Someone reading the volume keeps it from locking.
    auto reader = open(device('a'), sys::GENERIC_READ);
    auto locker = open(device('a'), read_write);
    ASSERT_TRUE(reader && locker);
    EXPECT_EQ(control(*locker, sys::FSCTL_LOCK_VOLUME), win32::ERROR_ACCESS_DENIED);
    sys::host().close_handle(*reader);
    sys::host().close_handle(*locker);
}

TEST(EmulatedVolumes, DeviceReadsTheExtentsOneAfterTheOther) {
    Machine m;
    auto h = open(device('a'), read_write);
    ASSERT_TRUE(h);
    // Sectors 7 and 8 of the volume: the last of disk 0's extent (disk sector 15) and the
    // first of disk 1's (disk sector 4).
    std::vector<std::byte> buffer(1024);
    // Byte 3584 of the volume leaves 512 bytes in the first extent, at 4096 + 3584 = 7680 on disk
    // 0. The other 512 bytes come from offset 2048 on disk 1.
    auto n = sys::host().read_file_at(*h, 7 * 512, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1024u);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(buffer.data()), 15u);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(buffer.data() + 512), 4u);
    // The volume ends after 12 sectors: a read across it is cut short.
    n = sys::host().read_file_at(*h, 11 * 512, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 512u);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(buffer.data()), 7u);
    auto unaligned = sys::host().read_file_at(*h, 100, buffer);
    EXPECT_EQ(win32_code(unaligned.error()), win32::ERROR_INVALID_PARAMETER);

    // The mounted file system owns its sectors until the volume is locked.
    std::vector<std::byte> data(512, std::byte{0xAB});
    auto refused = sys::host().write_file_at(*h, 0, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(win32_code(refused.error()), win32::ERROR_ACCESS_DENIED);
    ASSERT_TRUE(sys::host().device_io_control(*h, sys::FSCTL_LOCK_VOLUME, {}, 0));
    // Volume offset 4096 is the first byte of the second extent, so the data lands on sector 4 of
    // disk 1.
    ASSERT_TRUE(sys::host().write_file_at(*h, 8 * 512, data));
    sys::host().close_handle(*h);
    // Reading back through the disk device checks where the bytes really went, without relying on
    // the volume's own mapping. That sector began with the byte 4 before the write.
    auto disk = open(R"(\\.\PhysicalDrive1)", sys::GENERIC_READ);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(sys::host().read_file_at(*disk, 4 * 512, buffer));
    EXPECT_EQ(buffer[0], std::byte{0xAB});
    sys::host().close_handle(*disk);
}

TEST(EmulatedVolumes, DescriptionsThatAreRefused) {
    struct Case {
        const char* volumes;
        const char* why;
    };
    // Volumes are numbered from 1 in the messages. Several cases carry an open_error only because
    // a volume needs a location or such an error; it gets them past that rule to the one being
    // tested.
    const Case cases[] = {
        {R"([{"guid": "nope", "extents": [{"disk": 0, "offset": 0, "length": 1}]}])",
         "volume 1: \"guid\" must be a GUID such as \"6a1f3c2e-5b4d-4e8f-9a0b-1c2d3e4f5a6b\""},
        {R"([{"disk": 0}])", "volume 1: \"disk\" and \"partition\" go together"},
        {R"([{"disk": 3, "partition": 1}])", "volume 1: disk 3 is not described"},
        {R"([{"disk": 0, "partition": 1, "extents": [{"disk": 0, "offset": 0, "length": 1}]}])",
         "volume 1: a volume lies on a partition or on \"extents\", not both"},
        {R"([{"mount_points": ["/x"]}])",
         "volume 1: it needs a \"disk\" and \"partition\", \"extents\", or an \"open_error\""},
        {R"([{"open_error": 5, "size": 1}])", "volume 1: unknown field \"size\""},
        {R"([{"open_error": 5, "space": {"total": 1, "free": 2}}])",
         "volume 1: \"space\" has more free bytes than in total"},
        {R"([{"extents": [{"disk": 0, "offset": 0, "length": 4096},
                          {"disk": 0, "offset": 8192, "length": 4096}],
              "space": {"total": 8193, "free": 0}}])",
         "volume 1: \"space\" has 8193 bytes in total, more than its extents' 8192 bytes"},
        {R"([{"open_error": 5, "mount_points": ["/x"]}, {"open_error": 5, "mount_points": ["/x/"]}])",
         "two volumes are mounted at /x"},
        {R"([{"open_error": 5, "bitlocker": {"state": 1}}])",
         "volume 1: unknown BitLocker field \"state\""},
        {R"([{"open_error": 5, "shadow_copy": {"return_value": 0}}])",
         "volume 1: shadow copy \"return_value\" must not be 0 (success is the default)"},
        {R"([{"open_error": 5, "shadow_copy": {"exec_error": 5}}])",
         "volume 1: shadow copy \"exec_error\" must be a failing HRESULT"},
        {R"([{"open_error": 5, "shadow_copy": {"vanishes": 1}}])",
         "volume 1: unknown shadow copy field \"vanishes\""},
    };
    for (const Case& c : cases) {
        // Disk 0 is described with an open_error, so it needs no image: these cases only parse the
        // text and start no machine.
        const std::string text =
            std::string(R"({"disks": [{"number": 0, "open_error": 5}], "volumes": )") + c.volumes +
            "}";
        auto d = parse_description(text, "/m/host.json");
        ASSERT_FALSE(d) << c.volumes;
        // The whole message is compared, so rewording one in the parser means changing its case
        // here.
        EXPECT_EQ(d.error().text,
                  std::string("the machine description /m/host.json is not valid: ") + c.why);
    }
}

}  // namespace
}  // namespace kd::emulated
