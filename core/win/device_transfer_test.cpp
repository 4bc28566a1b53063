// read_at and write_at against a device whose every ReadFile/WriteFile follows a script.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "core/diag/fault.h"
#include "core/win/device_handle.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;
// The cases in the table open the device with either these flags or 0. A transfer that stops off a
// 4096-byte boundary fails under these flags and carries on under 0.
constexpr std::uint32_t unbuffered = sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH;

// The outcome of one transfer call: at most `cap` bytes move, or the call fails with `error`.
struct Step {
    // The defaults describe a call that moves everything it is asked. Step{} in a script and a
    // call made after the script has run out both mean this.
    std::uint32_t cap = UINT32_MAX;
    std::uint32_t error = 0;
};
// cap(0) is a call that succeeds but moves nothing, which transfer_pass turns into
// ERROR_HANDLE_EOF for a read and ERROR_WRITE_FAULT for a write.
Step cap(std::uint32_t bytes) {
    return Step{bytes, 0};
}
// The cap of 0 plays no part here, because move() looks at `error` before it works out a length.
Step error(std::uint32_t code) {
    return Step{0, code};
}

// A device of bytes in memory. Transfers follow `script` and then move all they are asked;
// the first open succeeds, later ones (reopens) answer from `reopen_errors` (0: opens) and
// then succeed. Each handle has its own file position, as a new handle on Windows does.
class ScriptedDeviceHost : public sys::Host {
  public:
    // A size of 0 is allowed: neither loop then runs, and the device has no byte to give.
    explicit ScriptedDeviceHost(std::size_t size) : device(size) {
        // A pattern that repeats every 251 bytes, so no two nearby pages look alike.
        for (std::size_t i = 0; i < std::min<std::size_t>(size, 251); ++i)
            device[i] = static_cast<std::byte>(i * 7 % 251);
        // Each round copies the filled prefix behind itself. `filled` stays a multiple of 251
        // until the end, so the pattern continues without a seam, and the min trims the last copy.
        // For 64 KiB the prefix grows from 251 to 64256 bytes, and the last round copies the
        // missing 1280.
        for (std::size_t filled = 251; filled < size; filled *= 2)
            std::copy_n(device.begin(), std::min(filled, size - filled), device.begin() + filled);
    }

    std::vector<std::byte> device;
    // One step is taken from the front for each transfer call on an open handle, whether it reads
    // or writes and whichever handle it uses.
    std::deque<Step> script;
    std::deque<std::uint32_t> reopen_errors;
    // What the program did.
    std::vector<std::int64_t> positions;  // every SetFilePointerEx target
    // Waits are only written down, so the cases that wait 16 seconds on paper run at once.
    std::vector<std::uint32_t> sleeps;
    std::size_t calls = 0;  // ReadFile and WriteFile calls
    std::size_t closed = 0;

    // Path, access and flags are ignored. Handle numbers are not reused, so a call through a
    // handle that was already closed fails with ERROR_INVALID_HANDLE instead of reaching the newer
    // one.
    Result<sys::Handle> create_file(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::uint32_t) override {
        // Only an open that succeeds advances next_handle_, so this test tells a reopen from the
        // first open. The first open therefore leaves reopen_errors untouched.
        if (next_handle_ > first_handle && !reopen_errors.empty()) {
            const std::uint32_t e = reopen_errors.front();
            reopen_errors.pop_front();
            if (e != 0) return fail(win32_error(e));
        }
        const sys::Handle h = next_handle_++;
        open_[h] = 0;
        return h;
    }
    // erase returns 1 for an open handle and 0 for an unknown one, so a second close of the same
    // handle would not raise the count.
    void close_handle(sys::Handle h) override { closed += open_.erase(h); }
    Result<std::int64_t> set_file_pointer(sys::Handle h, std::int64_t distance,
                                          sys::SeekFrom from) override {
        EXPECT_EQ(from, sys::SeekFrom::Begin);
        auto it = open_.find(h);
        if (it == open_.end()) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
        // Recorded after the handle check, so `positions` holds one entry for each pass that got
        // as far as a valid seek. A start that transfer_pass refuses by itself leaves no entry.
        positions.push_back(distance);
        it->second = static_cast<std::size_t>(distance);
        return distance;
    }
    Result<std::uint32_t> read_file(sys::Handle h, std::span<std::byte> buffer) override {
        return move(h, buffer.size(), [&](std::size_t at, std::size_t n) {
            std::copy_n(device.begin() + at, n, buffer.begin());
        });
    }
    Result<std::uint32_t> write_file(sys::Handle h, std::span<const std::byte> data) override {
        return move(h, data.size(), [&](std::size_t at, std::size_t n) {
            std::copy_n(data.begin(), n, device.begin() + at);
        });
    }
    void sleep_ms(std::uint32_t ms) override { sleeps.push_back(ms); }

  private:
    static constexpr sys::Handle first_handle = 0x40;

    // The shared body of reads and writes; `copy` alone knows the direction. The call is counted
    // first, even if it fails, while a bad handle is turned away before it can use up a step of
    // the script.
    template <class Copy>
    Result<std::uint32_t> move(sys::Handle h, std::size_t asked, Copy copy) {
        ++calls;
        auto it = open_.find(h);
        if (it == open_.end()) return fail(win32_error(win32::ERROR_INVALID_HANDLE));
        Step step;
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (step.error != 0) return fail(win32_error(step.error));
        std::size_t& position = it->second;
        // A position at or past the end leaves 0 bytes. Without the comparison the unsigned
        // subtraction would wrap to a huge length.
        const std::size_t left = position < device.size() ? device.size() - position : 0;
        // The smallest of the request, the rest of the device and the step's cap moves. A read of
        // 8192 bytes that starts 4096 before the end gets 4096, and the next call gets 0, which
        // read_at reports as ERROR_HANDLE_EOF.
        const std::size_t n = std::min({asked, left, std::size_t{step.cap}});
        copy(position, n);
        position += n;
        // The cap is a 32-bit number and n is never above it, so the cast loses nothing.
        return static_cast<std::uint32_t>(n);
    }

    sys::Handle next_handle_ = first_handle;
    std::map<sys::Handle, std::size_t> open_;  // handle -> file position
};

constexpr std::size_t small_device = 1 * mib;

// One row of the table: the call to make, how the device behaves, and what must be seen
// afterwards. Rows are filled by position, so a new field has to go at the end with a default, as
// device_size does, or every row needs changing.
struct TransferCase {
    const char* what;
    bool write;
    std::uint32_t flags;
    std::uint64_t offset;
    std::size_t length;
    std::vector<Step> script;
    std::vector<std::uint32_t> reopen_errors;
    std::uint32_t error;  // the Win32 code it fails with; 0: succeeds
    std::vector<std::int64_t> positions;
    std::vector<std::uint32_t> sleeps;
    std::size_t calls;
    std::uint32_t short_transfers;
    std::uint32_t reconnects;
    std::size_t device_size = small_device;
};

TEST(DeviceTransfer, CompletesShortTransfersAndRidesOutNetworkDrops) {
    constexpr std::size_t end = small_device;
    constexpr std::int64_t at = 64 * kib;
    // The waits are 250 << min(attempt, 6): they double up to 250 << 6 = 16000 and then stay
    // there. Nine waits lie between ten attempts, and the tenth failure is returned. The row that
    // uses them scripts eleven drops, one more than is consumed, so that it cannot succeed by
    // running out of script.
    const std::vector<std::uint32_t> nine_waits = {250,  500,   1000,  2000, 4000,
                                                   8000, 16000, 16000, 16000};
    // In the 16 MiB row the first call moves 8 MiB and the next four drop. After each of the first
    // three drops the reopen fails too, the old handle stays in place, and the next pass seeks to
    // at + 8 MiB again. The fourth reopen works and the sixth call moves the remaining 8 MiB: five
    // seeks, six calls, one reconnect.
    const auto drop = error(win32::ERROR_NETNAME_DELETED);
    // clang-format off
    const TransferCase cases[] = {
        // what, write, flags, offset, length, script, reopen errors,
        // then: error, positions, waits, calls, short transfers, reconnects (, device size)
        {"a read in two pieces of 64 KiB", false, unbuffered, 4096, 128 * kib, {cap(64 * kib)},
         {}, 0, {4096}, {}, 2, 1, 0},
        {"a write in two pieces of 64 KiB", true, unbuffered, 4096, 128 * kib, {cap(64 * kib)},
         {}, 0, {4096}, {}, 2, 1, 0},
        {"an unbuffered read that stops after 1000 bytes", false, unbuffered, 0, 8192,
         {cap(1000)}, {}, win32::ERROR_INVALID_DATA, {0}, {}, 1, 1, 0},
        {"a buffered read that stops after 1000 bytes carries on", false, 0, 0, 8192,
         {cap(1000), cap(1000)}, {}, 0, {0}, {}, 3, 2, 0},
        {"a read at the end of the device", false, unbuffered, end, 4096, {}, {},
         win32::ERROR_HANDLE_EOF, {end}, {}, 1, 0, 0},
        {"a read that reaches the end of the device", false, unbuffered, end - 4096, 8192, {},
         {}, win32::ERROR_HANDLE_EOF, {end - 4096}, {}, 2, 1, 0},
        {"a write the device takes nothing of", true, unbuffered, 0, 4096, {cap(0)}, {},
         win32::ERROR_WRITE_FAULT, {0}, {}, 1, 0, 0},
        {"access denied", false, unbuffered, 0, 4096, {error(win32::ERROR_ACCESS_DENIED)}, {},
         win32::ERROR_ACCESS_DENIED, {0}, {}, 1, 0, 0},
        {"a share that drops in the middle of a 16 MiB write and comes back", true, unbuffered,
         at, 16 * mib, {cap(8 * mib), drop, drop, drop, drop},
         {win32::ERROR_BAD_NETPATH, win32::ERROR_BAD_NETPATH, win32::ERROR_BAD_NETPATH, 0},
         0, {at, at + 8 * mib, at + 8 * mib, at + 8 * mib, at + 8 * mib},
         {250, 500, 1000, 2000}, 6, 1, 1, 17 * mib},
        {"a share that stays away", false, unbuffered, at, 64 * kib, std::vector(11, drop), {},
         win32::ERROR_NETNAME_DELETED, std::vector<std::int64_t>(10, at), nine_waits, 10, 0, 9},
        {"a position beyond the signed range", false, unbuffered, 1ull << 63, 4096, {}, {},
         win32::ERROR_SEEK, {}, {}, 0, 0, 0},
        {"nothing to move", true, unbuffered, 4096, 0, {}, {}, 0, {4096}, {}, 0, 0, 0},
    };
    // clang-format on
    for (const TransferCase& c : cases) {
        // ScopedHost takes the ownership below, but the object itself stays where it is, so `host`
        // remains usable for the script and the counters as long as `scope` lives.
        auto owned = std::make_unique<ScriptedDeviceHost>(c.device_size);
        ScriptedDeviceHost& host = *owned;
        host.script.assign(c.script.begin(), c.script.end());
        host.reopen_errors.assign(c.reopen_errors.begin(), c.reopen_errors.end());
        sys::ScopedHost scope(std::move(owned));
        // Read access is enough for the write rows as well, since the scripted host does not look
        // at it.
        auto device = open_device("\\\\server\\share\\disk.img", sys::FILE_GENERIC_READ, c.flags);
        ASSERT_TRUE(device) << c.what;

        // Taken before the transfer, so that a write can be checked for bytes changed outside its
        // range.
        const std::vector<std::byte> before = host.device;
        std::vector<std::byte> bytes(c.length);
        for (std::size_t i = 0; i < bytes.size(); ++i)  // unlike any stretch of the device
            bytes[i] = static_cast<std::byte>(i % 253);
        auto result =
            c.write ? device->write_at(c.offset, bytes) : device->read_at(c.offset, bytes);

        if (c.error == 0) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a result that succeeded.
            EXPECT_TRUE(result) << c.what << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result) << c.what;
            // A Win32 code is carried in the low 16 bits of an HRESULT: ERROR_HANDLE_EOF, 38,
            // appears as 0x80070026.
            EXPECT_EQ(result.error().code, 0x80070000u | c.error) << c.what;
        }
        EXPECT_EQ(host.positions, c.positions) << c.what;
        EXPECT_EQ(host.sleeps, c.sleeps) << c.what;
        EXPECT_EQ(host.calls, c.calls) << c.what;
        EXPECT_EQ(c.write ? device->short_writes() : device->short_reads(), c.short_transfers)
            << c.what;
        // The counter of the other direction must stay at 0, which shows that read_at and write_at
        // each hand their own counter to transfer().
        EXPECT_EQ(c.write ? device->short_reads() : device->short_writes(), 0u) << c.what;
        // `device` is still open at this point, so its current handle is not among the closed ones
        // and the two counts can be compared directly.
        EXPECT_EQ(device->reconnects(), c.reconnects) << c.what;
        // Every successful reopen closed the handle it replaced.
        EXPECT_EQ(host.closed, c.reconnects) << c.what;
        // A failed transfer may have moved part of its data, as the unbuffered read that stops
        // after 1000 bytes does, so contents are compared for successful rows only.
        if (c.error != 0) continue;
        // Iterator arithmetic is signed. The row with offset 1 << 63 would not fit, but it expects
        // an error and has already been skipped.
        const auto first = static_cast<std::ptrdiff_t>(c.offset);
        const auto last = first + static_cast<std::ptrdiff_t>(c.length);
        if (c.write) {
            // The bytes landed where asked, and nothing else changed.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), host.device.begin() + first))
                << c.what;
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + first, host.device.begin()))
                << c.what;
            // Together with the comparison before it, this covers everything outside the written
            // range. For the row of length 0, first equals last and the two cover the whole
            // device.
            EXPECT_TRUE(std::equal(before.begin() + last, before.end(), host.device.begin() + last))
                << c.what;
        } else {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), host.device.begin() + first))
                << c.what;
        }
    }
}

TEST(DeviceTransfer, RetriesExactlyTheNetworkDropSet) {
    const std::uint32_t drops[] = {51, 53, 54, 59, 64, 65, 67, 88, 121, 1231, 1232, 1236};
    // Several of these sit right beside a member of the set, such as 50, 52, 55, 66, 87 and 1230,
    // so a test by range instead of by list would be caught.
    const std::uint32_t others[] = {1, 5, 19, 21, 23, 31, 50, 52, 55, 66, 87, 1117, 1167, 1230};
    // Each code gets a new host and a new device, so neither waits nor reconnects carry over from
    // the code before.
    auto run = [](std::uint32_t code) {
        auto owned = std::make_unique<ScriptedDeviceHost>(64 * kib);
        ScriptedDeviceHost& host = *owned;
        // A single failure; the script is then empty, and a retry moves all 4096 bytes.
        host.script = {error(code)};
        sys::ScopedHost scope(std::move(owned));
        auto device = open_device("\\\\server\\share\\disk.img", sys::FILE_GENERIC_READ, 0);
        std::vector<std::byte> bytes(4096);
        auto result = device->read_at(0, bytes);
        // The tuple holds a copy of the waits, which is needed because the host goes away with
        // `scope` when the lambda returns.
        return std::tuple{result ? 0u : result.error().win32_code(), host.sleeps,
                          device->reconnects()};
    };
    // A drop costs one wait of 250 ms and one reopen, and the read then succeeds.
    for (std::uint32_t code : drops)
        EXPECT_EQ(run(code), std::tuple(0u, std::vector<std::uint32_t>{250}, 1u)) << code;
    // Any of these codes comes back unchanged from the first attempt, with no wait and no reopen.
    for (std::uint32_t code : others)
        EXPECT_EQ(run(code), std::tuple(code, std::vector<std::uint32_t>{}, 0u)) << code;
}

TEST(DeviceTransfer, EveryCallStartsItsWaitsAfresh) {
    auto owned = std::make_unique<ScriptedDeviceHost>(64 * kib);
    ScriptedDeviceHost& host = *owned;
    // The first read uses up the first three steps: two drops, then Step{} that completes it. The
    // second read meets the last drop and completes on the empty script.
    host.script = {error(win32::ERROR_SEM_TIMEOUT), error(win32::ERROR_SEM_TIMEOUT), Step{},
                   error(win32::ERROR_SEM_TIMEOUT)};
    sys::ScopedHost scope(std::move(owned));
    auto device = open_device("\\\\server\\share\\disk.img", sys::FILE_GENERIC_READ, 0);
    std::vector<std::byte> bytes(4096);
    ASSERT_TRUE(device->read_at(0, bytes));
    ASSERT_TRUE(device->read_at(4096, bytes));
    // The third wait is 250 and not 1000, because the attempt number is local to each transfer()
    // call.
    EXPECT_EQ(host.sleeps, (std::vector<std::uint32_t>{250, 500, 250}));
    // The reconnect count, in contrast, belongs to the DeviceHandle and adds up over both reads.
    EXPECT_EQ(device->reconnects(), 3u);
}

// The whole road: a share of the emulated machine drops while a 16 MiB write goes to it in
// pieces of 1 MiB; another stays away for longer than the retries last.
TEST(DeviceTransfer, RidesOutAnOutageOfTheEmulatedMachine) {
    // The two durations sit on either side of what the retries can bridge. The first four waits
    // add up to 3750 ms, past the outage of 3000, while the first three reach only 1750. All nine
    // add up to 63750 ms, short of 70000.
    testing::DescribedMachine machine(R"("time_scale": 0, "faults": {
        "short_transfers": [{"file": "share/disk.img", "max_bytes": 1048576, "on": "write"}],
        "network_outages": [{"path": "share", "at_byte": 9437184, "duration_ms": 3000},
                            {"path": "gone", "at_byte": 0, "duration_ms": 70000}]})");
    for (const char* name : {"share/disk.img", "gone/disk.img"}) {
        // The folder has to exist first, since ofstream creates a file but no directories.
        std::filesystem::create_directories((machine.folder() / name).parent_path());
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the machine starts. 17 MiB is just enough for 16 MiB written at offset 1
        // MiB.
        std::ofstream(machine.folder() / name, std::ios::binary) << std::string(17 * mib, '\0');
    }
    auto scope = machine.start();
    // The cast to a reference throws if another kind of host is installed, so the test cannot go
    // on with the wrong one.
    auto& host = dynamic_cast<emulated::EmulatedHost&>(sys::host());

    auto share = open_device((machine.folder() / "share/disk.img").string(),
                             sys::FILE_GENERIC_READ | sys::FILE_GENERIC_WRITE, 0);
    ASSERT_TRUE(share);
    std::vector<std::byte> bytes(16 * mib);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::byte>(i % 253);
    auto written = share->write_at(1 * mib, bytes);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(host.clock().sleeps(), (std::vector<std::uint32_t>{250, 500, 1000, 2000}));
    // The three reopens made during the outage fail and are not counted. reopen() replaces only
    // the system handle, so the counters of `share` run on across the reconnect.
    EXPECT_EQ(share->reconnects(), 1u);
    EXPECT_EQ(share->short_writes(), 15u);  // 16 pieces, the last one completes the write
    std::vector<std::byte> back(16 * mib);
    // Reading the range back shows that the write resumed at the right byte, with nothing skipped
    // or shifted where the connection changed.
    ASSERT_TRUE(share->read_at(1 * mib, back));
    EXPECT_TRUE(back == bytes);

    auto gone =
        open_device((machine.folder() / "gone/disk.img").string(), sys::FILE_GENERIC_READ, 0);
    ASSERT_TRUE(gone);
    std::vector<std::byte> buffer(4096);
    auto read = gone->read_at(0, buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, 0x80070040u);  // ERROR_NETNAME_DELETED
    // The clock records the whole machine's waits, so the first four entries still belong to
    // `share` and the nine after them to `gone`.
    EXPECT_EQ(host.clock().sleeps(),
              (std::vector<std::uint32_t>{250, 500, 1000, 2000, 250, 500, 1000, 2000, 4000, 8000,
                                          16000, 16000, 16000}));
    EXPECT_EQ(gone->reconnects(), 0u);
}

TEST(DeviceTransferDeathTest, MoreThanFourGibibytesAtOnceIsAnInternalFault) {
    auto transfer = [] {
        // EXPECT_DEATH runs the statement in a child process and matches its pattern against that
        // process's stderr, so the fault text has to be printed there.
        set_fault_handler([](const std::string& d) { std::fputs(d.c_str(), stderr); });
        sys::ScopedHost scope(std::make_unique<ScriptedDeviceHost>(0));
        auto device = open_device("\\\\.\\PhysicalDrive1", sys::FILE_GENERIC_READ, unbuffered);
        // Never touched: the length alone is refused.
        static std::byte storage[1];
        // 1 << 32 is one more than UINT32_MAX, the smallest length that transfer() refuses. It
        // does so before the first seek, so the span may claim more than the one byte behind it.
        std::span<std::byte> huge(storage, 1ull << 32);
        (void)device->read_at(0, huge);
    };
    EXPECT_DEATH(transfer(), "a single transfer is limited to 4 GiB - 1 bytes");
}

}  // namespace
}  // namespace kd
