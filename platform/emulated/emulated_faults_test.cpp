// The emulated machine's declared faults, seen through the seam: I/O errors and short transfers
// of disks and files, network outages on paths, and machine time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <type_traits>
#include <vector>

#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"
#include "tests/support/transfer_outcome.h"

namespace kd::emulated {
namespace {

using Machine = testing::DescribedMachine;

// Some tests hold several handles on one file at once, for example a reader and a writer, so each
// open has to allow the others both kinds of access.
constexpr std::uint32_t share_rw = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;
constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;

// OPEN_EXISTING never creates anything, so a test must make its files and disk images before it
// opens them.
Result<sys::Handle> open(const std::filesystem::path& path, std::uint32_t access) {
    return sys::host().create_file(path.string(), access, share_rw, sys::OPEN_EXISTING, 0);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// has its full size when the function returns.
void make_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
}

using test::failed;
using test::outcome;

// Gives access to the machine clock, which the general host interface is not used for here. The
// cast is to a reference, so it throws std::bad_cast if the current host is not the emulated one.
EmulatedHost& machine() {
    return dynamic_cast<EmulatedHost&>(sys::host());
}

TEST(EmulatedFaults, DescriptionErrors) {
    // Each pair holds the fields of a description without its outer braces, and a fragment that
    // the error text must contain. Entries are numbered from 1 in the messages, so the second bad
    // entry of a list is reported as "entry 2".
    const std::pair<const char*, const char*> cases[] = {
        {R"("faults": [])", "\"faults\" must be an object"},
        {R"("faults": {"floods": []})", "faults: unknown field \"floods\""},
        {R"("faults": {"io_errors": {}})", "faults: \"io_errors\" must be a list"},
        {R"("faults": {"io_errors": [{"offset": 0}]})",
         "\"io_errors\" entry 1: needs either a \"disk\" or a \"file\""},
        {R"("faults": {"io_errors": [{"disk": 1, "file": "a", "offset": 0}]})",
         "needs either a \"disk\" or a \"file\""},
        {R"("faults": {"io_errors": [{"disk": 1, "offset": 0}, {"disk": 1}]})",
         "\"io_errors\" entry 2: needs an \"offset\""},
        {R"("faults": {"io_errors": [{"disk": 1, "offset": 0, "on": "sideways"}]})",
         "\"on\" must be \"read\", \"write\" or \"both\""},
        {R"("faults": {"io_errors": [{"disk": 1, "offset": 0, "error": 0}]})",
         "\"error\" must be a Win32 error code"},
        {R"("faults": {"io_errors": [{"disk": 1, "offset": 0, "length": 0}]})", "\"length\""},
        {R"("faults": {"io_errors": [{"disk": 1, "offset": 0, "when": 1}]})",
         "unknown field \"when\""},
        {R"("faults": {"short_transfers": [{"file": "a", "max_bytes": 0}]})", "\"max_bytes\""},
        {R"("faults": {"short_transfers": [{"file": ""}]})", "\"file\" must be a path"},
        {R"("faults": {"network_outages": [{"path": "s", "start_ms": 1, "at_byte": 2,
                                             "duration_ms": 5}]})",
         "not both"},
        {R"("faults": {"network_outages": [{"path": "s"}]})", "needs a \"duration_ms\""},
        {R"("faults": {"network_outages": [{"duration_ms": 5}]})", "needs a \"path\""},
        {R"("faults": {"flush_errors": [{"file": "a", "offset": 0}]})",
         "\"flush_errors\" entry 1: unknown field \"offset\""},
        {R"("faults": {"flush_errors": [{"error": 5}]})", "needs either a \"disk\" or a \"file\""},
        {R"("time_scale": 2)", "\"time_scale\" must be a number from 0 to 1"},
        {R"("time_scale": "fast")", "\"time_scale\" must be a number from 0 to 1"},
    };
    for (const auto& [fields, expected] : cases) {
        auto d = parse_description(std::string("{") + fields + "}", "/machines/host.json");
        // Must be an ASSERT: the next lines read d.error(), which exists only when parsing failed.
        ASSERT_FALSE(d) << fields;
        EXPECT_NE(d.error().text.find(expected), std::string::npos) << d.error().text;
        EXPECT_NE(d.error().text.find("/machines/host.json"), std::string::npos);
    }

    // The accepted description leaves out most optional fields, so the checks below pin down their
    // defaults as well as the values given.
    auto d = parse_description(R"({"time_scale": 0.5, "faults": {
        "io_errors": [{"file": "images/a.img", "offset": 7}],
        "short_transfers": [{"disk": 3, "max_bytes": 4096, "on": "read"}],
        "network_outages": [{"path": "share/", "duration_ms": 3000}]}})",
                               "/machines/host.json");
    ASSERT_TRUE(d) << d.error().text;
    // 0.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(d->time_scale, 0.5);
    const IoErrorFault& io = d->faults.io_errors.at(0);
    // A relative file name is resolved against the folder of the description: "images/a.img"
    // beside /machines/host.json becomes "/machines/images/a.img".
    EXPECT_EQ(io.target.file, "/machines/images/a.img");
    EXPECT_EQ(io.target.disk, std::nullopt);
    EXPECT_EQ(io.length, 1u);
    EXPECT_EQ(io.error, win32::ERROR_IO_DEVICE);
    // Without "on" a fault applies to both directions; the short transfer below names "read" and
    // so gets that one alone.
    EXPECT_EQ(io.kinds, ReadTransfer | WriteTransfer);
    EXPECT_EQ(d->faults.short_transfers.at(0).kinds, ReadTransfer);
    const NetworkOutage& outage = d->faults.network_outages.at(0);
    EXPECT_EQ(outage.error, win32::ERROR_NETNAME_DELETED);
    // With neither "start_ms" nor "at_byte" given, the outage starts at machine time 0 and no byte
    // triggers it.
    EXPECT_EQ(outage.start_ms, 0u);
    EXPECT_EQ(outage.at_byte, std::nullopt);
}

// One call of a sequence, in order (some faults count their hits).
struct Call {
    const char* what;
    bool write;
    std::uint64_t offset;
    std::size_t length;
    std::int64_t expected;  // bytes moved, or failed(code)
};

// Each call carries its own offset, so the file position plays no part. A mismatch is recorded
// with EXPECT and the sequence goes on, which keeps faults that count hits in step with the list.
// Writes send zero bytes, because the buffer is value-initialised.
void run(sys::Handle h, const std::vector<Call>& calls) {
    for (const Call& c : calls) {
        std::vector<std::byte> buffer(c.length);
        const auto r = c.write ? sys::host().write_file_at(h, c.offset, buffer)
                               : sys::host().read_file_at(h, c.offset, buffer);
        EXPECT_EQ(outcome(r), c.expected) << c.what;
    }
}

TEST(EmulatedFaults, DisksFailAtOffsetsAndComeUpShort) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img"}, {"number": 2, "image": "d2.img"}],
                 "faults": {
        "io_errors": [{"disk": 1, "offset": 4096, "length": 512, "error": 23, "on": "read"},
                      {"disk": 1, "offset": 8200, "on": "write", "times": 1},
                      {"disk": 1, "offset": 12288, "on": "read", "after": 1, "times": 1}],
        "short_transfers": [{"disk": 1, "max_bytes": 1024, "on": "read"}]})");
    // 512 times 64 makes 32768 bytes, which is why the last read of the sequence, at offset 32768,
    // finds the end.
    m.disk("d1.img", 512, 64);
    m.disk("d2.img", 512, 64);
    auto host = m.start();
    auto disk = open("\\\\.\\PhysicalDrive1", read_write);
    auto other = open("\\\\.\\PhysicalDrive2", read_write);
    ASSERT_TRUE(disk && other);
    // A fault hits when the requested range overlaps its own. The bad range is 4096 to 4607: 512
    // bytes from 3584 end at 4095 and pass, while 1024 bytes reach into it and fail. Writing there
    // succeeds, because that fault and the 1024-byte limit are for reads only. For byte 12288,
    // "after": 1 lets the first read through and "times": 1 fails just the second, so these calls
    // must keep their order.
    run(*disk, {
                   {"a read is cut to 1024 bytes", false, 0, 2048, 1024},
                   {"a read just before the bad sector", false, 3584, 512, 512},
                   {"a read over the bad sector", false, 3584, 1024, failed(23)},
                   {"a read just after it", false, 4608, 512, 512},
                   {"a write over it, whole", true, 4096, 2048, 2048},
                   {"a write over byte 8200 fails once", true, 8192, 512, failed(1117)},
                   {"and then works", true, 8192, 512, 512},
                   {"a read of byte 12288 works once", false, 12288, 512, 512},
                   {"then fails once", false, 12288, 512, failed(1117)},
                   {"and then works again", false, 12288, 512, 512},
                   {"a read at the end moves nothing", false, 32768, 512, 0},
               });
    // Same offset and size as would fail on disk 1, so this shows that faults are matched by disk
    // number.
    run(*other, {{"another disk is not affected", false, 4096, 2048, 2048}});
    // A sequential read meets the same faults at its file position.
    ASSERT_TRUE(sys::host().set_file_pointer(*disk, 4096, sys::SeekFrom::Begin));
    std::vector<std::byte> buffer(512);
    EXPECT_EQ(outcome(sys::host().read_file(*disk, buffer)), failed(23));
    sys::host().close_handle(*disk);
    sys::host().close_handle(*other);
}

TEST(EmulatedFaults, FilesFailAtOffsetsAndComeUpShort) {
    Machine m(R"("faults": {
        "io_errors": [{"file": "images/data.bin", "offset": 10000, "error": 23}],
        "short_transfers": [{"file": "images/data.bin", "max_bytes": 1000}]})");
    make_file(m.folder() / "images/data.bin", 65536);
    make_file(m.folder() / "images/other.bin", 65536);
    auto host = m.start();
    // A source image opens with FILE_GENERIC_READ; reading needs no GENERIC_READ bit.
    auto reader = open(m.folder() / "images/data.bin", sys::FILE_GENERIC_READ);
    // The detour through ".." names the same file with different text, so the faults must be
    // matched on the resolved path and not on the string passed in.
    auto writer = open(m.folder() / "images" / ".." / "images/data.bin", read_write);
    auto other = open(m.folder() / "images/other.bin", sys::FILE_GENERIC_READ);
    ASSERT_TRUE(reader && writer && other);
    // The bad range is one byte long by default, and a read of 2 bytes from 9999 just touches it.
    // The write at offset 0 meets no I/O fault; its code 5 is access denied, from a handle opened
    // without write access.
    run(*reader, {{"a read is cut to 1000 bytes", false, 0, 4096, 1000},
                  {"a read over byte 10000", false, 9999, 2, failed(23)},
                  {"a write through a reading handle", true, 0, 10, failed(5)}});
    // Neither fault has an "on" field, so writes are cut and failed like reads. The 3000 bytes at
    // 20000 lie clear of byte 10000 and are only shortened.
    run(*writer, {{"a write is cut too, through any spelling of the path", true, 20000, 3000, 1000},
                  {"a write over byte 10000", true, 10000, 1, failed(23)}});
    // The range 8192 to 12287 includes byte 10000 and is longer than 1000, so either fault would
    // show if it leaked to this file.
    run(*other, {{"another file is not affected", false, 8192, 4096, 4096}});
    ASSERT_TRUE(sys::host().set_file_pointer(*reader, 500, sys::SeekFrom::Begin));
    std::vector<std::byte> buffer(4096);
    EXPECT_EQ(outcome(sys::host().read_file(*reader, buffer)), 1000);
    ASSERT_TRUE(sys::host().set_file_pointer(*reader, 9000, sys::SeekFrom::Begin));
    // The request covers 9000 to 13095 and so includes byte 10000. Cut to 1000 bytes it would have
    // ended at 9999 and succeeded, so the error is decided on the range asked for, before the
    // transfer is shortened.
    EXPECT_EQ(outcome(sys::host().read_file(*reader, buffer)), failed(23));
    for (auto h : {*reader, *writer, *other})
        sys::host().close_handle(h);
}

TEST(EmulatedFaults, FlushesOfFilesAndDisksFail) {
    Machine m(R"("disks": [{"number": 1, "image": "d1.img"}], "faults": {
        "flush_errors": [{"file": "images/data.bin", "times": 1},
                         {"disk": 1, "error": 1784}]})");
    m.disk("d1.img", 512, 64);
    make_file(m.folder() / "images/data.bin", 4096);
    make_file(m.folder() / "images/other.bin", 4096);
    auto host = m.start();
    auto data = open(m.folder() / "images/data.bin", read_write);
    auto other = open(m.folder() / "images/other.bin", read_write);
    auto disk = open("\\\\.\\PhysicalDrive1", read_write);
    ASSERT_TRUE(data && other && disk);
    std::vector<std::byte> buffer(512);
    // A flush fault leaves transfers alone, so an error can first appear at the flush, after the
    // write has reported all its bytes.
    EXPECT_EQ(outcome(sys::host().write_file_at(*data, 0, buffer)), 512);  // writes still work
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*data)), failed(win32::ERROR_IO_DEVICE));
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*data)), 0);  // only the first one failed
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*other)), 0);
    // The disk entry supplies its own code, 1784, where the file entry above falls back to
    // ERROR_IO_DEVICE.
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*disk)), failed(1784));
    for (auto h : {*data, *other, *disk})
        sys::host().close_handle(h);
}

TEST(EmulatedFaults, AnOutageCutsOffTheHandlesItFindsOpen) {
    // With a scale of 0 sleeps cost no real time but still move the machine clock. The outage runs
    // from 1000 to 4000 ms of machine time, and the sleeps below step to about 1000, 3500 and
    // 4000.
    Machine m(R"("time_scale": 0, "faults": {"network_outages": [
        {"path": "share", "start_ms": 1000, "duration_ms": 3000, "error": 64}]})");
    const auto image = m.folder() / "share/images/disk.img";
    // "share2" begins with the same letters as "share", so it tells a match on whole path
    // components from a plain prefix match.
    const auto neighbour = m.folder() / "share2/disk.img";  // not inside "share"
    make_file(image, 8192);
    make_file(neighbour, 8192);
    auto host = m.start();
    std::vector<std::byte> buffer(4096);

    // This handle has to be opened and used before the outage begins, since the test is about what
    // happens to handles that already exist.
    auto before = open(image, read_write);
    ASSERT_TRUE(before);
    EXPECT_EQ(outcome(sys::host().read_file_at(*before, 0, buffer)), 4096);

    sys::host().sleep_ms(1000);  // the outage begins
    EXPECT_EQ(outcome(open(image, sys::GENERIC_READ)), failed(64));
    EXPECT_EQ(outcome(sys::host().read_file_at(*before, 0, buffer)), failed(64));
    // The sequential write, the size query and the flush fail as well: the handle itself is cut
    // off, not just reads at an offset.
    EXPECT_EQ(outcome(sys::host().write_file(*before, buffer)), failed(64));
    EXPECT_EQ(outcome(sys::host().file_size(*before)), failed(64));
    EXPECT_EQ(outcome(sys::host().flush_file_buffers(*before)), failed(64));
    auto next_door = open(neighbour, sys::GENERIC_READ);
    ASSERT_TRUE(next_door);
    EXPECT_EQ(outcome(sys::host().read_file_at(*next_door, 0, buffer)), 4096);

    sys::host().sleep_ms(2500);  // (real time passes as well)
    // Machine time is about 3500 here, which leaves some 500 ms for the real time spent between
    // the calls.
    EXPECT_EQ(outcome(open(image, sys::GENERIC_READ)), failed(64));
    sys::host().sleep_ms(500);  // it is over: new handles work, the old one stays cut off
    auto after = open(image, sys::GENERIC_READ);
    ASSERT_TRUE(after);
    EXPECT_EQ(outcome(sys::host().read_file_at(*after, 4096, buffer)), 4096);
    EXPECT_EQ(outcome(sys::host().read_file_at(*before, 0, buffer)), failed(64));

    // The clock records the durations as they were requested, in order, even though the scale of 0
    // reduced the real waits to nothing.
    EXPECT_EQ(machine().clock().sleeps(), (std::vector<std::uint32_t>{1000, 2500, 500}));
    for (auto h : {*before, *after, *next_door})
        sys::host().close_handle(h);
}

// Here a transfer starts the outage and not the clock, and its duration counts from that moment.
TEST(EmulatedFaults, AnOutageCanBeginAtAByte) {
    Machine m(R"("time_scale": 0, "faults": {"network_outages": [
        {"path": "share/disk.img", "at_byte": 65536, "duration_ms": 500, "error": 1236}]})");
    make_file(m.folder() / "share/disk.img", 1 << 20);
    auto host = m.start();
    auto h = open(m.folder() / "share/disk.img", read_write);
    ASSERT_TRUE(h);
    // The first write covers bytes 0 to 65535 and stops just short of the trigger. The second
    // covers 65535 and 65536, sets the outage off and fails as a whole. The read at 0 is far from
    // the trigger and fails only because the handle is now dead.
    run(*h, {{"up to the byte", true, 0, 65536, 65536},
             {"over it", true, 65535, 2, failed(1236)},
             {"the handle is cut off", false, 0, 512, failed(1236)}});
    // The whole path is out, so opening it again fails until 500 ms of machine time have passed.
    EXPECT_EQ(outcome(open(m.folder() / "share/disk.img", read_write)), failed(1236));
    sys::host().sleep_ms(500);
    auto again = open(m.folder() / "share/disk.img", read_write);
    ASSERT_TRUE(again);
    // Writing at the trigger byte itself would start a second outage if the first one had not used
    // it up.
    run(*again, {{"it begins only once", true, 65536, 4096, 4096}});
    sys::host().close_handle(*h);
    sys::host().close_handle(*again);
}

TEST(EmulatedFaults, TheTimeScaleShortensSleepsButNotMachineTime) {
    Machine m(R"("time_scale": 0.001)");
    auto host = m.start();
    const auto started = std::chrono::steady_clock::now();
    // Taken before the sleep so that the check below measures a difference and does not depend on
    // where the machine clock starts.
    const std::int64_t machine_start = machine().clock().now_us();
    sys::host().sleep_ms(60000);
    const auto real = std::chrono::steady_clock::now() - started;
    // 60000 ms at a scale of 0.001 is about 60 ms of real time. The limit of 30 seconds is loose
    // enough for a slow computer yet still half of an unscaled sleep.
    EXPECT_LT(real, std::chrono::seconds(30));
    // 60000 ms are 60,000,000 microseconds. It is a lower bound because real time between the two
    // readings may add to it.
    EXPECT_GE(machine().clock().now_us() - machine_start, 60'000'000);
    EXPECT_EQ(machine().clock().sleeps(), (std::vector<std::uint32_t>{60000}));

    // A description without "time_scale" sleeps in full. Only the lower bound is checked, since a
    // sleep may take longer than asked.
    Machine real_time("");
    auto second = real_time.start();
    const auto t0 = std::chrono::steady_clock::now();
    sys::host().sleep_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace kd::emulated
