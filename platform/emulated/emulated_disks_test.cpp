// The emulated machine's physical disks, seen through the seam as the program sees them.
#include "platform/emulated/emulated_disks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/emulated_host.h"
#include "platform/emulated/machine_clock.h"
#include "tests/support/described_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/temp_folder.h"

namespace kd::emulated {
namespace {

// Sharing both ways is the default for these tests, so that several handles can be open on one
// disk at once; only the sharing check passes 0 instead.
constexpr std::uint32_t share_rw = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;
constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;

using Machine = testing::DescribedMachine;

// Keeps the low 16 bits, where an HRESULT made from a Win32 error carries that error: 0x80070005
// becomes 5, which compares equal to ERROR_ACCESS_DENIED.
std::uint32_t win32_code(const Error& e) {
    return e.code & 0xFFFF;
}

// Goes through sys::host(), so it reaches whichever host is installed at the moment of the call; a
// machine must have been started first and its host must still be alive.
Result<sys::Handle> open(const std::string& path, std::uint32_t access, std::uint32_t flags = 0,
                         std::uint32_t share = share_rw) {
    return sys::host().create_file(path, access, share, sys::OPEN_EXISTING, flags);
}

// The fields stand without the outer braces, so a test can put further fields in front of them.
// Disk 5 has no image because its open_error, 21 (ERROR_NOT_READY), answers the open before an
// image would matter. The tests create d0.img and d3.img before they start the machine.
const char* two_disks = R"("disks": [
    {"number": 0, "image": "d0.img"},
    {"number": 3, "image": "d3.img", "logical_sector": 4096},
    {"number": 5, "open_error": 21}
])";

TEST(EmulatedDisks, OpeningFollowsWindowsRules) {
    Machine m(two_disks);
    m.disk("d0.img", 512, 64);
    m.disk("d3.img", 4096, 16);
    auto host = m.start();
    struct Case {
        const char* path;
        std::uint32_t access;
        std::uint32_t error;  // 0: opens
    };
    // Letter case, slash direction and the "\\?\" prefix make no difference to the name, but a
    // leading zero does: "PhysicalDrive03" is not found although disk 3 exists. Disk 1 is not
    // described, so it is not found either, while disk 5 is known and answers with its open_error.
    const Case cases[] = {
        {R"(\\.\PhysicalDrive0)", 0, 0},
        {R"(\\.\physicaldrive3)", sys::FILE_GENERIC_READ, 0},
        {"//./PhysicalDrive0", read_write, 0},
        {R"(\\?\PhysicalDrive3)", 0, 0},
        {R"(\\.\PhysicalDrive1)", 0, win32::ERROR_FILE_NOT_FOUND},
        {R"(\\.\PhysicalDrive03)", 0, win32::ERROR_FILE_NOT_FOUND},
        {R"(\\.\PhysicalDrive5)", 0, win32::ERROR_NOT_READY},
    };
    for (const Case& c : cases) {
        auto h = open(c.path, c.access);
        if (c.error == 0) {
            EXPECT_TRUE(h) << c.path << ": " << h.error().message();
            // Closing at once matters beyond tidiness: a handle left open on disk 0 with read
            // access would make the exclusive open below fail.
            if (h) sys::host().close_handle(*h);
        } else {
            ASSERT_FALSE(h) << c.path;
            EXPECT_EQ(win32_code(h.error()), c.error) << c.path;
        }
    }

    // Sharing: a handle that shares nothing keeps readers and writers out, not metadata queries.
    auto exclusive = open(R"(\\.\PhysicalDrive0)", read_write, 0, 0);
    // Share mode 0 needs the disk to have no other reader or writer now, and keeps later ones out
    // for as long as this handle stays open.
    ASSERT_TRUE(exclusive);
    auto reader = open(R"(\\.\PhysicalDrive0)", sys::GENERIC_READ);
    ASSERT_FALSE(reader);
    EXPECT_EQ(win32_code(reader.error()), win32::ERROR_SHARING_VIOLATION);
    // Access 0 asks for neither data reads nor writes, so the sharing check does not apply to it
    // even while the exclusive handle is open.
    auto metadata = open(R"(\\.\PhysicalDrive0)", 0);
    EXPECT_TRUE(metadata);
    sys::host().close_handle(*metadata);
    sys::host().close_handle(*exclusive);
    // The same open that was refused above now succeeds, which shows that the exclusive claim ends
    // when its handle is closed.
    auto again = open(R"(\\.\PhysicalDrive0)", sys::GENERIC_READ);
    EXPECT_TRUE(again);
    sys::host().close_handle(*again);
}

TEST(EmulatedDisks, SectorsNeedAnAdministratorMetadataDoesNot) {
    // The machine's fields are one text, so the setting is simply joined in front of the disk
    // list. The std::string is needed because two C strings cannot be added.
    Machine m(std::string(R"("elevated": false, )") + two_disks);
    m.disk("d0.img", 512, 64);
    m.disk("d3.img", 4096, 16);
    auto host = m.start();
    auto reader = open(R"(\\.\PhysicalDrive0)", sys::FILE_GENERIC_READ);
    ASSERT_FALSE(reader);
    EXPECT_EQ(win32_code(reader.error()), win32::ERROR_ACCESS_DENIED);
    // The same disk that refused a reader opens with access 0: the elevation rule is about the
    // disk's data, not about its existence or properties.
    auto metadata = open(R"(\\.\PhysicalDrive0)", 0);
    ASSERT_TRUE(metadata);
    sys::host().close_handle(*metadata);

    // The bare machine's own disk cannot be opened at all.
    sys::ScopedHost bare(std::make_unique<EmulatedHost>(bare_machine()));
    // sys::host() now means the bare machine, which stays installed until the end of the test.
    // Access 0 is the weakest request there is, so its refusal shows that no choice of access
    // would help.
    auto own = open(R"(\\.\PhysicalDrive0)", 0);
    ASSERT_FALSE(own);
    EXPECT_EQ(win32_code(own.error()), win32::ERROR_ACCESS_DENIED);
}

// A buffer whose address is aligned to 4096 plus `misalign` bytes.
struct Buffer {
    // The 8192 spare bytes cover the worst case: up to 4095 bytes to reach the next 4096 boundary,
    // plus the misalignment. A misalign above 4097 could push the view past the end of the
    // storage. The vector starts zeroed, and tests rely on that when they set only a few bytes.
    explicit Buffer(std::size_t size, std::size_t misalign = 0) : storage(size + 8192) {
        auto base = reinterpret_cast<std::uintptr_t>(storage.data());
        // With a base that lies 16 bytes past a boundary and misalign 3, this skips 4080 + 3 =
        // 4083 bytes. The outer remainder turns 4096 into 0 when the base is already aligned.
        const std::size_t skip = (4096 - base % 4096) % 4096 + misalign;
        view = std::span(storage).subspan(skip, size);
    }
    // The view points into this vector, so the vector must not be resized and a Buffer must not be
    // copied: the copy's view would still show the original's bytes.
    std::vector<std::byte> storage;
    std::span<std::byte> view;
};

TEST(EmulatedDisks, TransfersAreWholeSectors) {
    Machine m(two_disks);
    m.disk("d0.img", 512, 64);  // 32 KiB
    m.disk("d3.img", 4096, 16);
    auto host = m.start();
    auto buffered = open(R"(\\.\PhysicalDrive0)", sys::GENERIC_READ);
    // Without buffering the address of the caller's memory must be sector-aligned too, not just
    // the offset and length. The two handles on disk 0 differ in this flag alone, so the table can
    // show the difference with the same odd buffer.
    auto unbuffered = open(R"(\\.\PhysicalDrive0)", sys::GENERIC_READ, sys::FILE_FLAG_NO_BUFFERING);
    auto four_k = open(R"(\\.\PhysicalDrive3)", sys::GENERIC_READ, sys::FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(buffered && unbuffered && four_k);
    struct Case {
        const char* what;
        sys::Handle h;
        std::uint64_t offset;
        std::size_t length;
        std::size_t misalign;
        std::uint32_t error;  // 0: succeeds
        std::uint32_t moved;  // bytes moved when it succeeds
    };
    // Disk 0 ends at 64 * 512 = 32768. A read of 2048 bytes at 31744 would end at 33792, so only
    // 1024 bytes are moved; reads that start at or past the end succeed with 0 bytes. On disk 3
    // the unit is 4096: a buffer aligned to 512 is not enough, and 61440 is the start of its last
    // sector, number 15.
    const Case cases[] = {
        {"aligned", *buffered, 1024, 2048, 0, 0, 2048},
        {"buffered, odd buffer", *buffered, 1024, 512, 3, 0, 512},
        {"unaligned offset", *buffered, 1000, 512, 0, win32::ERROR_INVALID_PARAMETER, 0},
        {"unaligned length", *buffered, 1024, 1000, 0, win32::ERROR_INVALID_PARAMETER, 0},
        {"unbuffered, odd buffer", *unbuffered, 1024, 512, 3, win32::ERROR_INVALID_PARAMETER, 0},
        {"unbuffered, aligned", *unbuffered, 0, 4096, 0, 0, 4096},
        {"4Kn at 512", *four_k, 512, 4096, 0, win32::ERROR_INVALID_PARAMETER, 0},
        {"4Kn, 512 bytes", *four_k, 4096, 512, 0, win32::ERROR_INVALID_PARAMETER, 0},
        {"4Kn, buffer at 512", *four_k, 4096, 4096, 512, win32::ERROR_INVALID_PARAMETER, 0},
        {"4Kn aligned", *four_k, 61440, 4096, 0, 0, 4096},
        {"across the end", *buffered, 31744, 2048, 0, 0, 1024},
        {"at the end", *buffered, 32768, 512, 0, 0, 0},
        {"past the end", *buffered, 65536, 512, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Buffer b(c.length, c.misalign);
        auto n = sys::host().read_file_at(c.h, c.offset, b.view);
        if (c.error != 0) {
            ASSERT_FALSE(n) << c.what;
            EXPECT_EQ(win32_code(n.error()), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(n) << c.what << ": " << n.error().message();
        EXPECT_EQ(*n, c.moved) << c.what;
        if (*n > 0) {
            // Each sector read here is expected to begin with its own number as a little-endian
            // 32-bit value, so the content proves that the right place was read: offset 1024 gives
            // 2 on disk 0, and 61440 gives 15 on disk 3.
            const std::uint32_t sector = c.h == *four_k ? 4096 : 512;
            EXPECT_EQ(bytes::load_le<std::uint32_t>(b.view.data()), c.offset / sector) << c.what;
        }
    }

    // Sequential reads follow the file pointer.
    Buffer b(512);
    // 32768 - 1024 = 31744, the start of sector 62. The two reads then return sectors 62 and 63,
    // each moving the pointer on by 512, and the third starts at the end and moves nothing.
    ASSERT_TRUE(sys::host().set_file_pointer(*buffered, -1024, sys::SeekFrom::End));
    ASSERT_EQ(*sys::host().read_file(*buffered, b.view), 512u);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(b.view.data()), 62u);
    ASSERT_EQ(*sys::host().read_file(*buffered, b.view), 512u);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(b.view.data()), 63u);
    EXPECT_EQ(*sys::host().read_file(*buffered, b.view), 0u);
    // A position before the start of the disk is refused by the seek itself, rather than by a
    // later transfer.
    auto before_start = sys::host().set_file_pointer(*buffered, -1, sys::SeekFrom::Begin);
    ASSERT_FALSE(before_start);
    EXPECT_EQ(win32_code(before_start.error()), win32::ERROR_NEGATIVE_SEEK);
    for (auto h : {*buffered, *unbuffered, *four_k})
        sys::host().close_handle(h);
}

// Two disks whose media meet: a write on the first is held until a read on the second has
// happened, or for a few seconds.
struct Meeting {
    // Guards both flags. Both media wait and signal on the one condition variable, so each waiter
    // must test its own flag after waking.
    std::mutex mutex;
    std::condition_variable changed;
    // Neither flag is ever set back, so a waiter that arrives after the event still sees it and
    // does not sleep; a Meeting therefore serves one run only.
    bool write_started = false;
    bool read_done = false;
};

// Both disks get a medium of their own but share one Meeting, which is how a write on one can
// notice a read on the other.
class MeetingMedium final : public DiskMedium {
  public:
    explicit MeetingMedium(Meeting& meeting) : meeting_(meeting) {}
    // 1 MiB, far more than the 4096 bytes transferred at offset 0, so the end of the disk plays no
    // part.
    std::uint64_t size() const override { return 1 << 20; }
    Result<void> read(std::uint64_t, std::span<std::byte> buffer) override {
        std::ranges::fill(buffer, std::byte{0});
        std::lock_guard lock(meeting_.mutex);
        meeting_.read_done = true;
        meeting_.changed.notify_all();
        return {};
    }
    Result<void> write(std::uint64_t, std::span<const std::byte>) override {
        // This must be a lock that the wait can release: if the mutex stayed held during the wait,
        // the read on the other thread could not record itself.
        std::unique_lock lock(meeting_.mutex);
        meeting_.write_started = true;
        meeting_.changed.notify_all();
        // The limit turns a blocked read into a slow one. If the disks shared a lock, the read
        // could not happen until this write returned, and an unlimited wait would hang the test.
        // The result of the wait is ignored on purpose, since the test judges by the elapsed time.
        meeting_.changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return meeting_.read_done; });
        return {};
    }
    Result<void> flush() override { return {}; }

  private:
    Meeting& meeting_;
};

// A copy reads its source while it writes its target, on two threads: a transfer on one disk
// must not wait for a transfer on another.
TEST(EmulatedDisks, TransfersOnDifferentDisksRunAtOnce) {
    MachineClock clock;
    FaultPlan faults(FaultDescription{}, clock);
    const MachineDescription machine = bare_machine();
    // The disks are built directly, without installing a host, so that media written for this test
    // can be plugged in. The description and the fault plan are kept by reference and must outlive
    // them.
    EmulatedDisks disks(machine, faults);
    Meeting meeting;
    const auto plug = [&] {
        DiskDescription d;
        d.medium = std::make_shared<MeetingMedium>(meeting);
        return disks.plug(std::move(d));
    };
    // The initialisers run from left to right, so the target is plugged first and takes the lower
    // number.
    const std::uint32_t target = plug(), source = plug();
    auto writer = disks.open(target, read_write, share_rw, sys::OPEN_EXISTING, 0);
    auto reader = disks.open(source, sys::GENERIC_READ, share_rw, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(writer && reader);

    // A plain vector without special alignment will do, because the handles are opened without
    // FILE_FLAG_NO_BUFFERING.
    std::vector<std::byte> chunk(4096);
    // The thread uses chunk and disks by reference, so it has to be joined before they go away. An
    // ASSERT here would only leave the lambda and not the test, hence EXPECT.
    std::thread writing([&] { EXPECT_TRUE(disks.write_at(*writer, 0, chunk)); });
    {
        std::unique_lock lock(meeting.mutex);
        // Waits until the write is inside its medium. Otherwise the read could run first and
        // finish quickly without having shown anything about two transfers at once. The inner
        // scope then frees the mutex, which the medium's read needs on this same thread.
        meeting.changed.wait(lock, [&] { return meeting.write_started; });
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::byte> read_chunk(4096);
    EXPECT_TRUE(disks.read_at(*reader, 0, read_chunk));
    // The limit lies between the two outcomes: an independent read takes almost no time, while one
    // that had to wait for the write would take nearly the medium's whole 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
        << "the read waited for the write on the other disk";
    writing.join();
    disks.close(*writer);
    disks.close(*reader);
}

// The default capacity of 4096 holds the largest reply these tests ask for, the 12-record layout
// of 48 + 12 * 144 = 1776 bytes.
Result<sys::IoControlReply> control(sys::Handle h, std::uint32_t code,
                                    std::span<const std::byte> input = {},
                                    std::uint32_t capacity = 4096) {
    return sys::host().device_io_control(h, code, input, capacity);
}

// Builds the 40-byte request: version at offset 0, attributes at 8, mask at 16, and zeros
// elsewhere. The version is the size of the structure, hence 40. The mask picks the attributes to
// change and the attributes give their new values, so (0, READ_ONLY) clears read-only and leaves
// offline as it was.
std::vector<std::byte> set_attributes_input(std::uint64_t attributes, std::uint64_t mask,
                                            std::uint32_t version = 40) {
    std::vector<std::byte> in(40);
    bytes::store_le<std::uint32_t>(in.data(), version);
    bytes::store_le<std::uint64_t>(in.data() + 8, attributes);
    bytes::store_le<std::uint64_t>(in.data() + 16, mask);
    return in;
}

// The reply is 16 bytes with the attributes at offset 8. A failed query gives all ones, which
// matches no expected value, so the caller's comparison fails as well. EXPECT is used because
// ASSERT cannot return from a function that has a result.
std::uint64_t attributes_of(sys::Handle h) {
    auto reply = control(h, sys::IOCTL_DISK_GET_DISK_ATTRIBUTES, {}, 16);
    EXPECT_TRUE(reply);
    return reply ? bytes::field_le<std::uint64_t>(reply->output, 8) : ~0ull;
}

TEST(EmulatedDisks, WritesNeedWriteAccessAndAWritableDisk) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img", "read_only": true}])");
    const auto image = m.disk("d1.img", 512, 64);
    auto host = m.start();
    auto reader = open(R"(\\.\PhysicalDrive1)", sys::FILE_GENERIC_READ);
    auto writer = open(R"(\\.\PhysicalDrive1)", read_write);
    // A read-only disk still opens for writing. It is the write that fails, and the handle has to
    // be obtainable because the attribute is cleared through it.
    ASSERT_TRUE(reader && writer);
    Buffer b(512);
    std::ranges::fill(b.view, std::byte{0xAB});
    // The two refusals have different causes: this handle was opened without write access, whereas
    // the next one has it and is stopped by the disk's attribute.
    EXPECT_EQ(win32_code(sys::host().write_file_at(*reader, 0, b.view).error()),
              win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win32_code(sys::host().write_file_at(*writer, 512, b.view).error()),
              win32::ERROR_WRITE_PROTECT);
    // Attributes 0 under the mask READ_ONLY clears just that one. The handle that was refused a
    // moment ago can write straight away, without being opened again.
    ASSERT_TRUE(control(*writer, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES,
                        set_attributes_input(0, sys::DISK_ATTRIBUTE_READ_ONLY)));
    ASSERT_EQ(*sys::host().write_file_at(*writer, 512, b.view), 512u);
    EXPECT_EQ(*sys::host().write_file_at(*writer, 32768, b.view), 0u);  // at the end
    sys::host().close_handle(*reader);
    sys::host().close_handle(*writer);
    // Looks at the image directly, not through the seam, after both handles are closed. Byte 512
    // must hold the written pattern, and the unchanged size shows that the write at the end did
    // not make the image grow.
    std::ifstream in(image, std::ios::binary);
    in.seekg(512);
    EXPECT_EQ(in.get(), 0xAB);
    EXPECT_EQ(std::filesystem::file_size(image), 32768u);
}

TEST(EmulatedDisks, ControlCodesCheckAccessAndBufferSizes) {
    Machine m(R"("disks": [{"number": 0, "image": "d0.img"},
                           {"number": 1, "image": "d1.img", "unanswered": ["layout", "descriptor"]}])");
    m.disk("d0.img", 512, 64);
    m.disk("d1.img", 512, 64);
    auto host = m.start();
    auto metadata = open(R"(\\.\PhysicalDrive0)", 0);
    auto reader = open(R"(\\.\PhysicalDrive0)", sys::FILE_GENERIC_READ);
    auto silent = open(R"(\\.\PhysicalDrive1)", 0);
    ASSERT_TRUE(metadata && reader && silent);
    // The query begins with the property number at offset 0 and the query type at offset 4. Twelve
    // zero bytes are therefore a complete request, and the next two queries each change one field
    // of it.
    std::vector<std::byte> descriptor_query(12);  // StorageDeviceProperty, standard query
    std::vector<std::byte> exists_query(12);
    bytes::store_le<std::uint32_t>(exists_query.data() + 4, sys::PropertyExistsQuery);
    std::vector<std::byte> unknown_property(12);
    bytes::store_le<std::uint32_t>(unknown_property.data(), 99);
    struct Case {
        const char* what;
        sys::Handle h;
        std::uint32_t code;
        std::vector<std::byte> input;
        std::uint32_t capacity;
        std::uint32_t error;   // 0: succeeds
        std::size_t returned;  // bytes returned when it succeeds
    };
    // The sizes lie on both sides of each limit: 7 and 8 for the length, 39 and 40 for the
    // geometry, 191 and 192 for the layout. The layout needs room for its 48-byte header and one
    // 144-byte record, even though a blank disk then returns the header alone. A descriptor query
    // may return just the first 8 bytes, and an existence query succeeds with none.
    const std::vector<Case> cases = {
        {"length needs read access",
         *metadata,
         sys::IOCTL_DISK_GET_LENGTH_INFO,
         {},
         8,
         win32::ERROR_ACCESS_DENIED,
         0},
        {"length", *reader, sys::IOCTL_DISK_GET_LENGTH_INFO, {}, 8, 0, 8},
        {"length, small buffer",
         *reader,
         sys::IOCTL_DISK_GET_LENGTH_INFO,
         {},
         7,
         win32::ERROR_INSUFFICIENT_BUFFER,
         0},
        {"descriptor header only", *metadata, sys::IOCTL_STORAGE_QUERY_PROPERTY, descriptor_query,
         8, 0, 8},
        {"descriptor, tiny buffer", *metadata, sys::IOCTL_STORAGE_QUERY_PROPERTY, descriptor_query,
         4, win32::ERROR_INSUFFICIENT_BUFFER, 0},
        {"query too short", *metadata, sys::IOCTL_STORAGE_QUERY_PROPERTY, std::vector<std::byte>(8),
         1024, win32::ERROR_INVALID_PARAMETER, 0},
        {"exists", *metadata, sys::IOCTL_STORAGE_QUERY_PROPERTY, exists_query, 1024, 0, 0},
        {"unknown property", *metadata, sys::IOCTL_STORAGE_QUERY_PROPERTY, unknown_property, 1024,
         win32::ERROR_NOT_SUPPORTED, 0},
        {"unanswered descriptor", *silent, sys::IOCTL_STORAGE_QUERY_PROPERTY, descriptor_query,
         1024, win32::ERROR_INVALID_FUNCTION, 0},
        {"unanswered layout",
         *silent,
         sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
         {},
         4096,
         win32::ERROR_INVALID_FUNCTION,
         0},
        {"layout below one record",
         *metadata,
         sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
         {},
         191,
         win32::ERROR_INSUFFICIENT_BUFFER,
         0},
        {"layout of a blank disk", *metadata, sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 192, 0, 48},
        {"geometry, small buffer",
         *metadata,
         sys::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
         {},
         39,
         win32::ERROR_INSUFFICIENT_BUFFER,
         0},
        {"geometry, header only", *metadata, sys::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 40, 0, 40},
        {"set attributes needs read and write", *reader, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES,
         set_attributes_input(1, 1), 0, win32::ERROR_ACCESS_DENIED, 0},
        {"an unknown code", *metadata, 0x00070000, {}, 64, win32::ERROR_INVALID_FUNCTION, 0},
    };
    for (const Case& c : cases) {
        auto reply = control(c.h, c.code, c.input, c.capacity);
        if (c.error != 0) {
            // ASSERT ends the whole test at the first wrong outcome, since reading the error of a
            // successful reply, or the output of a failed one, would make no sense.
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(win32_code(reply.error()), c.error) << c.what;
        } else {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error().message();
            EXPECT_EQ(reply->output.size(), c.returned) << c.what;
        }
    }
    for (auto h : {*metadata, *reader, *silent})
        sys::host().close_handle(h);
}

TEST(EmulatedDisks, AttributesPersistForTheNextRun) {
    Machine m(R"("disks": [{"number": 2, "image": "d2.img", "offline": true}])");
    m.disk("d2.img", 512, 64);
    {
        auto host = m.start();
        auto disk = open(R"(\\.\PhysicalDrive2)", read_write);
        ASSERT_TRUE(disk);
        EXPECT_EQ(attributes_of(*disk), sys::DISK_ATTRIBUTE_OFFLINE);
        // Each request breaks one rule: a version of 16 instead of 40, an attribute bit (4) that
        // is neither offline (1) nor read-only (2), and a value for read-only (2) that the mask
        // (1) does not select.
        for (const auto& bad : {set_attributes_input(1, 1, 16), set_attributes_input(4, 4),
                                set_attributes_input(2, 1)}) {
            auto reply = control(*disk, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES, bad);
            ASSERT_FALSE(reply);
            EXPECT_EQ(win32_code(reply.error()), win32::ERROR_INVALID_PARAMETER);
        }
        // Two requests, each with a single bit in its mask. The first brings the disk online and
        // the second must not disturb that, so the attributes go from 1 to 0 to 2.
        ASSERT_TRUE(control(*disk, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES,
                            set_attributes_input(0, sys::DISK_ATTRIBUTE_OFFLINE)));
        ASSERT_TRUE(control(
            *disk, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES,
            set_attributes_input(sys::DISK_ATTRIBUTE_READ_ONLY, sys::DISK_ATTRIBUTE_READ_ONLY)));
        EXPECT_EQ(attributes_of(*disk), sys::DISK_ATTRIBUTE_READ_ONLY);
        sys::host().close_handle(*disk);
    }
    EXPECT_TRUE(std::filesystem::exists(m.folder() / "host.state"));
    // Starts from the same description, which still says offline and not read-only. Reading back
    // read-only alone shows that the saved state takes precedence over what the description says.
    auto second_run = m.start();
    auto disk = open(R"(\\.\PhysicalDrive2)", 0);
    ASSERT_TRUE(disk);
    EXPECT_EQ(attributes_of(*disk), sys::DISK_ATTRIBUTE_READ_ONLY);
    sys::host().close_handle(*disk);
}

TEST(EmulatedDisks, StubbornDisksKeepTheirReadOnlyAttributeOrRefuseWriters) {
    Machine m(R"("disks": [
        {"number": 1, "image": "d1.img", "read_only": true, "offline": true,
         "read_only_stays": true},
        {"number": 2, "image": "d2.img", "write_open_error": 5}])");
    m.disk("d1.img", 512, 64);
    m.disk("d2.img", 512, 64);
    auto host = m.start();

    auto disk = open(R"(\\.\PhysicalDrive1)", read_write);
    ASSERT_TRUE(disk);
    constexpr std::uint64_t both = sys::DISK_ATTRIBUTE_OFFLINE | sys::DISK_ATTRIBUTE_READ_ONLY;
    // The request is taken; the disk comes online but stays read-only.
    EXPECT_TRUE(control(*disk, sys::IOCTL_DISK_SET_DISK_ATTRIBUTES, set_attributes_input(0, both)));
    // The mask named both attributes, so 3 would have become 0 on an ordinary disk; here
    // read_only_stays keeps 2. The request itself reports success, so only querying again reveals
    // the outcome.
    EXPECT_EQ(attributes_of(*disk), sys::DISK_ATTRIBUTE_READ_ONLY);
    Buffer b(512);
    EXPECT_EQ(win32_code(sys::host().write_file_at(*disk, 0, b.view).error()),
              win32::ERROR_WRITE_PROTECT);
    sys::host().close_handle(*disk);

    // Disk 2's write_open_error, 5, is given to opens that ask to write, whether by generic or by
    // file-specific rights. Reading and access 0 are unaffected.
    const std::pair<std::uint32_t, std::uint32_t> opens[] = {
        {0, 0},
        {sys::FILE_GENERIC_READ, 0},
        {read_write, win32::ERROR_ACCESS_DENIED},
        {sys::FILE_GENERIC_WRITE | sys::FILE_READ_DATA, win32::ERROR_ACCESS_DENIED},
    };
    for (auto [access, error] : opens) {
        auto h = open(R"(\\.\PhysicalDrive2)", access);
        EXPECT_EQ(h ? 0u : win32_code(h.error()), error) << std::hex << access;
        if (h) sys::host().close_handle(*h);
    }
}

// Windows keeps the layout it read until it is told to read it again.
TEST(EmulatedDisks, LayoutIsReadAgainOnlyWhenAsked) {
    Machine m(R"("disks": [{"number": 0, "image": "d0.img"}])");
    m.disk("d0.img", 512, 64);
    auto host = m.start();
    auto disk = open(R"(\\.\PhysicalDrive0)", read_write);
    ASSERT_TRUE(disk);
    // The partition style is the first field of the layout reply. A failed query gives 99, which
    // is no style at all; 0 would be mistaken for MBR.
    auto style = [&] {
        auto reply = control(*disk, sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
        EXPECT_TRUE(reply);
        return reply ? bytes::field_le<std::uint32_t>(reply->output, 0) : 99u;
    };
    // This query is part of the setup and must come before the write: it makes the machine read
    // and keep the layout. Without it, the first query would come after the write and find the new
    // boot record at once.
    EXPECT_EQ(style(), sys::PARTITION_STYLE_RAW);
    Buffer mbr(512);
    // The other bytes are zero, so the sector has the boot signature and four empty partition
    // slots. That is already enough for the style to be MBR.
    mbr.view[510] = std::byte{0x55};
    mbr.view[511] = std::byte{0xAA};
    ASSERT_TRUE(sys::host().write_file_at(*disk, 0, mbr.view));
    // The boot record is on the disk by now, but the reply still comes from the layout read
    // earlier.
    EXPECT_EQ(style(), sys::PARTITION_STYLE_RAW);
    ASSERT_TRUE(control(*disk, sys::IOCTL_DISK_UPDATE_PROPERTIES));
    EXPECT_EQ(style(), sys::PARTITION_STYLE_MBR);
    sys::host().close_handle(*disk);
}

// The layout records as Windows lists them for an MBR disk: four per boot record, empty slots
// included, numbers only for partitions that are not containers.
TEST(EmulatedDisks, MbrLayoutListsEverySlot) {
    const auto fixtures = testing::fixture_disks();
    ASSERT_FALSE(fixtures.empty());
    // The image is a ready-made fixture named by its path, so unlike the other tests this one
    // creates no disk of its own.
    Machine m(R"("disks": [{"number": 4, "image": ")" + (fixtures / "mbr-logical.img").string() +
              R"("}])");
    auto host = m.start();
    auto disk = open(R"(\\.\PhysicalDrive4)", 0);
    ASSERT_TRUE(disk);
    auto reply = control(*disk, sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
    ASSERT_TRUE(reply);
    const auto& b = reply->output;
    EXPECT_EQ(bytes::field_le<std::uint32_t>(b, 0), 0u);           // MBR
    ASSERT_EQ(bytes::field_le<std::uint32_t>(b, 4), 12u);          // 3 boot records
    EXPECT_EQ(bytes::field_le<std::uint32_t>(b, 8), 0x0BADCAFEu);  // signature
    ASSERT_EQ(b.size(), 48u + 12 * 144);
    struct Record {
        std::uint64_t offset, length;
        std::uint32_t number;
        std::uint8_t type;
    };
    // Four records for each boot record, in the order they are met. The offsets count from the
    // start of the disk, also for the logical partitions: the extended partition starts at sector
    // 18432, and its first logical one at 20480. Type 0x05 marks a container, which has number 0.
    // The primary at 51200 gets number 2, ahead of the logical ones, although it lies behind them
    // on the disk.
    const Record expected[] = {
        {2048 * 512, 16384 * 512, 1, 0x0C},
        {18432 * 512, 32768 * 512, 0, 0x05},
        {0, 0, 0, 0},
        {51200 * 512, 8192 * 512, 2, 0x1C},
        {20480 * 512, 8192 * 512, 3, 0x83},
        {28672 * 512, 10240 * 512, 0, 0x05},
        {0, 0, 0, 0},
        {0, 0, 0, 0},
        {30720 * 512, 8192 * 512, 4, 0x07},
        {0, 0, 0, 0},
        {0, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (std::size_t i = 0; i < 12; ++i) {
        // Records follow the 48-byte header at 144-byte steps, so record 4, the first logical
        // partition, starts at 48 + 576 = 624.
        const std::size_t r = 48 + 144 * i;
        EXPECT_EQ(bytes::field_le<std::uint64_t>(b, r + 8), expected[i].offset) << i;
        EXPECT_EQ(bytes::field_le<std::uint64_t>(b, r + 16), expected[i].length) << i;
        EXPECT_EQ(bytes::field_le<std::uint32_t>(b, r + 24), expected[i].number) << i;
        EXPECT_EQ(bytes::field_le<std::uint8_t>(b, r + 32), expected[i].type) << i;
    }
    sys::host().close_handle(*disk);
}

TEST(EmulatedDisks, DescriptionErrors) {
    // The expected texts are fragments: they pin down which field or disk is blamed and leave the
    // rest of the wording free.
    const std::pair<const char*, const char*> cases[] = {
        {R"("disks": {})", "\"disks\" must be a list"},
        {R"("disks": [{"image": "a.img"}])", "\"number\""},
        {R"("disks": [{"number": 1}])", "disk 1: an \"image\" is needed"},
        {R"("disks": [{"number": 1, "image": "a", "colour": 1}])", "unknown field \"colour\""},
        {R"("disks": [{"number": 1, "image": "a"}, {"number": 1, "image": "b"}])",
         "disk 1 is described twice"},
        {R"("disks": [{"number": 1, "image": "a", "bus": "Carrier pigeon"}])", "unknown bus"},
        {R"("disks": [{"number": 1, "image": "a", "logical_sector": 1000}])", "logical_sector"},
        {R"("disks": [{"number": 1, "image": "a", "logical_sector": 4096, "physical_sector": 512}])",
         "physical_sector"},
        {R"("disks": [{"number": 1, "image": "a", "serial": 5}])", "\"serial\" must be a text"},
        {R"("disks": [{"number": 1, "open_error": 0}])", "open_error"},
        {R"("disks": [{"number": 1, "image": "a", "write_open_error": 70000}])",
         "\"write_open_error\" must be a Win32 error code"},
        {R"("disks": [{"number": 1, "image": "a", "read_only_stays": 1}])",
         "\"read_only_stays\" must be true or false"},
        {R"("disks": [{"number": 1, "image": "a", "unanswered": ["everything"]}])", "unanswered"},
    };
    for (const auto& [fields, expected] : cases) {
        // Parsing needs only the text and the path it is said to come from. No such folder has to
        // exist, so errors in the fields are found without touching the images.
        auto d = parse_description(std::string("{") + fields + "}", "/machines/host.json");
        ASSERT_FALSE(d) << fields;
        EXPECT_NE(d.error().text.find(expected), std::string::npos) << d.error().text;
        // Every message must also name the description file, or a user with several machines could
        // not tell which one to correct.
        EXPECT_NE(d.error().text.find("/machines/host.json"), std::string::npos);
    }
    auto d = parse_description(
        R"({"disks": [{"number": 7, "image": "disks/a.img", "bus": "nvme", "vendor": null,
                       "serial": "  "}]})",
        "/machines/host.json");
    ASSERT_TRUE(d) << d.error().text;
    // A relative image is taken from the description's folder, not from the process's current one.
    // The bus name is matched in any case of letters it is given here, a null vendor counts as not
    // given, and a serial of blanks is kept exactly as written.
    EXPECT_EQ(d->disks[0].image, "/machines/disks/a.img");
    EXPECT_EQ(d->disks[0].bus, 17u);
    EXPECT_EQ(d->disks[0].vendor, std::nullopt);
    EXPECT_EQ(d->disks[0].serial, "  ");
    EXPECT_EQ(d->state_folder, "/machines/host.state");
}

TEST(EmulatedDisks, AnImageThatCannotBackADiskIsADescriptionError) {
    test::TempFolder folder;
    std::filesystem::create_directory(folder / "folder.img");
    // Opening a pipe for reading can block until a writer appears, so the kind of file has to be
    // established before the image is opened; otherwise this case would hang.
    ASSERT_EQ(::mkfifo((folder / "pipe.img").c_str(), 0600), 0);
    // Two links that point at each other. Their targets are relative to the folder they lie in, so
    // neither ever leads to a real file.
    std::filesystem::create_symlink("loop-b.img", folder / "loop-a.img");
    std::filesystem::create_symlink("loop-a.img", folder / "loop-b.img");
    test::write_file_text(folder / "fine.img", std::string(4096, '\0'));
    const std::pair<const char*, const char*> cases[] = {
        {"missing.img", "does not exist"},
        {"folder.img", "is a folder, not a file"},
        {"pipe.img", "is neither a regular file nor a block device"},
        {"loop-a.img", "is a loop of symbolic links"},
    };
    const auto file = folder / "host.json";
    for (const auto& [image, problem] : cases) {
        // Disk 0 has a usable image in each case, so the error has to pick out disk 3 and not
        // simply the first disk in the list.
        test::write_file_text(file, std::string(R"({"disks": [{"number": 0, "image": "fine.img"},
                                                   {"number": 3, "image": ")") +
                                        image + R"("}]})");
        auto d = load_description(file);
        ASSERT_FALSE(d) << image;
        // The whole message is compared, including the image's full path: the user sees where the
        // relative name led.
        EXPECT_EQ(d.error().text, "the machine description " + file.string() +
                                      " is not valid: disk 3: the image " +
                                      (folder / image).string() + " " + problem);
    }
    // A disk that cannot be opened anyway needs no usable image.
    test::write_file_text(file,
                          R"({"disks": [{"number": 3, "image": "pipe.img", "open_error": 5}]})");
    EXPECT_TRUE(load_description(file));
}

TEST(EmulatedDisks, AFieldGivenTwiceIsADescriptionError) {
    // The repetition is caught at three depths: in the machine itself, in a disk and in the
    // faults. It does not matter whether the two values differ, since two equal empty lists are
    // refused as well.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"elevated": true, "elevated": false})", "elevated"},
        {R"({"disks": [{"number": 1, "image": "a", "number": 2}]})", "number"},
        {R"({"faults": {"io_errors": [], "io_errors": []}})", "io_errors"},
    };
    for (const auto& [text, field] : cases) {
        auto d = parse_description(text, "/m/host.json");
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error().text, std::string("the machine description /m/host.json is not "
                                              "valid: the field \"") +
                                      field + "\" is given twice");
    }
    // The same field in two objects is no repetition.
    EXPECT_TRUE(parse_description(
        R"({"disks": [{"number": 1, "image": "a"}, {"number": 2, "image": "b"}]})", "/m/h.json"));
}

// One image under two disk numbers is one disk seen twice: only a description that says so (a
// second path to the same storage) may have it.
TEST(EmulatedDisks, TwoDisksOnOneImageMustBePathsOfOneDisk) {
    // The two names are written differently but lead to the same path, "/m/a.img", so comparing
    // the texts as given would miss it.
    auto refused = parse_description(
        R"({"disks": [{"number": 0, "image": "a.img"}, {"number": 3, "image": "./a.img"}]})",
        "/m/host.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the machine description /m/host.json is not valid: disks 0 and 3 use the same "
              "image; mark the second as \"path_of\" the first if it is another path to the same "
              "disk");
    EXPECT_TRUE(parse_description(R"({"disks": [{"number": 0, "image": "a.img"},
        {"number": 3, "image": "a.img", "path_of": 0}]})",
                                  "/m/host.json"));
}

// The system drive is found like a mount point: a relative folder starts where the description
// lies, so the system disk is not silently "could not be determined".
TEST(EmulatedDisks, ARelativeSystemDriveStartsBesideTheDescription) {
    // A relative folder is joined to "/m" and its "./" disappears, while an absolute path stays as
    // it is. "C:" is kept too: it is a drive name, not a folder called "C:" beside the
    // description, whereas a plain "c" is a folder.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"system_drive": "c"})", "/m/c"},
        {R"({"system_drive": "./machine/c"})", "/m/machine/c"},
        {R"({"system_drive": "/mnt/c"})", "/mnt/c"},
        {R"({"system_drive": "C:"})", "C:"},
    };
    for (const auto& [text, drive] : cases) {
        auto d = parse_description(text, "/m/host.json");
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->system_drive, drive) << text;
    }
}

}  // namespace
}  // namespace kd::emulated
