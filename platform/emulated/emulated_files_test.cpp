// Plain files of the emulated machine keep Windows' rules between the handles of the process
// (share modes) and for unbuffered transfers (sector alignment), and get their caching flags
// for real; a disk may lie on a block device.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <sstream>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd::emulated {
namespace {

// Short names keep the case tables narrow: R and W are access rights, SR and SW the sharing a
// handle grants to others.
constexpr std::uint32_t R = sys::GENERIC_READ, W = sys::GENERIC_WRITE;
constexpr std::uint32_t SR = sys::FILE_SHARE_READ, SW = sys::FILE_SHARE_WRITE;

// Keeps the low 16 bits, where an HRESULT made from a Win32 code carries that code: 0x80070020
// gives 0x20, which is 32.
std::uint32_t win32_code(const Error& e) {
    return e.code & 0xFFFF;
}

// Each test gets a fresh emulated machine and its own folder, so no handle or file carries over
// from another test.
class EmulatedFiles : public ::testing::Test {
  protected:
    std::string file(const std::string& content = std::string(8192, 'x')) {
        const auto path = folder_ / "data.bin";
        test::write_file_text(path, content);
        return path.string();
    }
    // Puts flags before disposition, unlike create_file, so that most tests can leave both at
    // their defaults.
    Result<sys::Handle> open(const std::string& path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t flags = 0,
                             std::uint32_t disposition = sys::OPEN_EXISTING) {
        return sys::host().create_file(path, access, share, disposition, flags);
    }

    sys::ScopedHost scope_{std::make_unique<EmulatedHost>(bare_machine())};
    test::TempFolder folder_;
};

// Opens the same file twice per row and expects a refusal when either handle's access falls
// outside what the other one shares. The check runs both ways, so a generous second open can still
// fail on the first handle's share mode, and the reverse.
TEST_F(EmulatedFiles, HandlesOfTheProcessKeepEachOthersShareModes) {
    struct Case {
        std::uint32_t first_access, first_share, second_access, second_share;
        bool refused;
    };
    const Case cases[] = {
        {R, 0, R, SR | SW, true},   // the first shares nothing
        {R, SR, R, SR, false},      // readers that share reading
        {R, SR, W, SR | SW, true},  // a writer the first does not admit
        {W, SR | SW, R, SR, true},  // the second would keep out the first's writing
        {R | W, SR | SW, R | W, SR | SW, false},
        {0, 0, R | W, 0, false},  // a metadata handle takes no part
        {R, SR, 0, 0, false},
    };
    const std::string path = file();
    for (const Case& c : cases) {
        auto first = open(path, c.first_access, c.first_share);
        // A failure here means a handle from an earlier row is still counted, since every row uses
        // the same file.
        ASSERT_TRUE(first);
        auto second = open(path, c.second_access, c.second_share);
        EXPECT_EQ(!second, c.refused) << c.first_access << "/" << c.first_share << " then "
                                      << c.second_access << "/" << c.second_share;
        // An admitted second handle must be closed too, or it would take part in the next row's
        // check.
        if (second) {
            sys::host().close_handle(*second);
        } else {
            EXPECT_EQ(win32_code(second.error()), win32::ERROR_SHARING_VIOLATION);
        }
        sys::host().close_handle(*first);
    }
    // A refused open that would have truncated leaves the file alone; closing frees it.
    auto holder = open(path, R, SR);
    ASSERT_TRUE(holder);
    // The holder shares only reading, so the writer is refused; had the native open run first,
    // CREATE_ALWAYS would already have cut the file to zero bytes.
    EXPECT_FALSE(open(path, W, SR | SW, 0, sys::CREATE_ALWAYS));
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
    sys::host().close_handle(*holder);
    // Sharing nothing succeeds only when no other data handle is left on the file, which shows
    // that closing removed the holder.
    auto writer = open(path, W, 0);
    ASSERT_TRUE(writer);
    sys::host().close_handle(*writer);
}

// A file that replaces another takes its name in one step; what Windows refuses, the machine
// refuses with the same code and leaves both files as they were.
TEST_F(EmulatedFiles, AReplacingRenameTakesTheNameOrLeavesBothFilesAlone) {
    namespace fs = std::filesystem;
    const std::string old_file = (folder_ / "ledger").string();
    const std::string new_file = (folder_ / "ledger.new").string();
    // Rebuilds both files before each row, because a successful rename or a row's arrangement
    // changes them.
    const auto reset = [&] {
        test::write_file_text(old_file, "old");
        test::write_file_text(new_file, "new");
    };
    reset();
    ASSERT_TRUE(sys::host().replace_file(new_file, old_file));
    EXPECT_EQ(test::read_file_text(old_file), "new");
    EXPECT_FALSE(fs::exists(new_file));

    struct Case {
        const char* what;
        // Returns the handle that must stay open during the rename, or nothing when the obstacle
        // is not a handle.
        std::function<std::optional<sys::Handle>()> arrange;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"the replaced file is held open without shared deletion",
         [&] { return std::optional(*open(old_file, R, SR | SW)); },
         win32::ERROR_SHARING_VIOLATION},
        {"the new file is held open without shared deletion",
         [&] { return std::optional(*open(new_file, R, SR | SW)); },
         win32::ERROR_SHARING_VIOLATION},
        {"a folder has the name",
         [&] {
             // The file has to go first, as a folder cannot be created under a name in use.
             fs::remove(old_file);
             fs::create_directory(old_file);
             return std::optional<sys::Handle>();
         },
         win32::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const auto held = c.arrange();
        auto replaced = sys::host().replace_file(new_file, old_file);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(win32_code(replaced.error()), c.code);
        EXPECT_EQ(test::read_file_text(new_file), "new");
        if (held) sys::host().close_handle(*held);
        // The folder would block the next reset from writing a plain file of that name, and the
        // last check needs the name free.
        if (fs::is_directory(old_file)) fs::remove(old_file);
    }
    fs::remove(new_file);
    EXPECT_FALSE(sys::host().replace_file(new_file, old_file));  // nothing to rename
}

TEST_F(EmulatedFiles, UnbufferedTransfersMoveWholeSectorsFromAlignedBuffers) {
    const std::string path = file();
    auto h = open(path, R | W, 0, sys::FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(h);
    // aligned_alloc wants a size that is a multiple of the alignment, and its memory must go back
    // through free, hence the deleter.
    std::unique_ptr<std::byte, decltype(&std::free)> memory(
        static_cast<std::byte*>(std::aligned_alloc(4096, 8192)), &std::free);
    const std::span<std::byte> aligned(memory.get(), 4096);
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::span<std::byte> buffer;
        bool ok;
    };
    // Each refused row breaks one rule and keeps the other two: offset 100, length 100, or an
    // address one byte past the boundary. The first row reads bytes 512 to 4607, inside the
    // 8192-byte file.
    const Case cases[] = {
        {"aligned", 512, aligned, true},
        {"an offset inside a sector", 100, aligned, false},
        {"a length of part of a sector", 0, aligned.first(100), false},
        {"a buffer off the sector", 0, std::span(memory.get() + 1, 512), false},
    };
    for (const Case& c : cases) {
        // Reading first fills the buffer, so the write that follows puts the same bytes back.
        auto read = sys::host().read_file_at(*h, c.offset, c.buffer);
        auto written = sys::host().write_file_at(*h, c.offset, c.buffer);
        EXPECT_EQ(read.has_value(), c.ok) << c.what;
        EXPECT_EQ(written.has_value(), c.ok) << c.what;
        if (!read) {
            EXPECT_EQ(win32_code(read.error()), win32::ERROR_INVALID_PARAMETER) << c.what;
        }
        if (!written) {
            EXPECT_EQ(win32_code(written.error()), win32::ERROR_INVALID_PARAMETER) << c.what;
        }
    }
    // Sequential transfers from a pointer inside a sector are refused the same way.
    ASSERT_TRUE(sys::host().set_file_pointer(*h, 10, sys::SeekFrom::Begin));
    // The seek to 10 is accepted; the refusal comes at the transfer, which takes its offset from
    // the file pointer.
    auto read = sys::host().read_file(*h, aligned);
    ASSERT_FALSE(read);
    EXPECT_EQ(win32_code(read.error()), win32::ERROR_INVALID_PARAMETER);
    sys::host().close_handle(*h);
    // A cached handle moves any bytes.
    auto cached = open(path, R, SR);
    ASSERT_TRUE(cached);
    // Offset, length and address are all odd here, and none of them matters without the unbuffered
    // flag.
    EXPECT_TRUE(sys::host().read_file_at(*cached, 3, std::span(memory.get() + 1, 7)));
    sys::host().close_handle(*cached);
}

// The open-file flags of the process's descriptor for `path`.
int descriptor_flags(const std::string& path) {
    // Each entry is a link to the opened file, so `path` must be spelled as the kernel reports it,
    // and the first match wins. A link that cannot be read yields an empty path and is passed
    // over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                // The kernel prints the flags in octal: 010002 means 4096 + 2, while a decimal
                // reading would give unrelated bits.
                return static_cast<int>(std::stoul(octal, nullptr, 8));
            }
        }
    }
    return -1;
}

// Looks at the kernel's own record of the descriptor, so a flag that was accepted but not passed
// on would show.
TEST_F(EmulatedFiles, UnbufferedAndWriteThroughOpensReachTheNativeFile) {
    const std::string path = file();
    struct Case {
        std::uint32_t flags;
        int wanted, unwanted;
    };
    const Case cases[] = {
        {sys::FILE_FLAG_NO_BUFFERING, O_DIRECT, O_DSYNC},
        {sys::FILE_FLAG_WRITE_THROUGH, O_DSYNC, O_DIRECT},
        {0, 0, O_DIRECT | O_DSYNC},
    };
    for (const Case& c : cases) {
        auto h = open(path, R | W, 0, c.flags);
        ASSERT_TRUE(h);
        const int flags = descriptor_flags(path);
        // Must stop the test, because -1 has every bit set and would satisfy the check for the
        // wanted flag.
        ASSERT_NE(flags, -1);
        EXPECT_EQ(flags & c.wanted, c.wanted) << c.flags;
        EXPECT_EQ(flags & c.unwanted, 0) << c.flags;
        // Closing frees the exclusive share for the next row and leaves a single descriptor for
        // the lookup to find.
        sys::host().close_handle(*h);
    }
}

TEST(EmulatedBlockDeviceDisk, ADiskOnALoopDeviceIsAsLongAsTheDevice) {
    testing::DescribedMachine scratch("");
    const auto image = scratch.disk("backing.img", 512, 2048);  // 1 MiB
    auto attached = test::run_tool({"losetup", "--find", "--show", image.string()});
    // Attaching a loop device needs rights and kernel support that a test machine may lack, so the
    // test is skipped, not failed.
    if (attached.status != 0) GTEST_SKIP() << "no loop device: " << attached.output;
    std::string device = attached.output;
    // The tool ends its output with a newline, which would otherwise end up inside the JSON string
    // below.
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    // Detaches even when an assertion returns early. Locals die in reverse order, so the host
    // declared below goes first, then the loop device, and the backing image last.
    struct Detach {
        std::string device;
        ~Detach() { test::run_tool({"losetup", "-d", device}); }
    } detach{device};

    testing::DescribedMachine described(R"("disks": [{"number": 5, "image": ")" + device +
                                        R"("}])");
    auto host = described.start();
    auto h = sys::host().create_file("\\\\.\\PhysicalDrive5", R, SR | SW, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(h) << h.error().message();
    auto length = sys::host().device_io_control(*h, sys::IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    ASSERT_TRUE(length);
    // 2048 sectors of 512 bytes are 1048576 bytes. On Linux fstat reports size 0 for a block
    // device, so the length cannot come from there.
    EXPECT_EQ(bytes::field_le<std::uint64_t>(length->output, 0), 1u << 20);
    std::vector<std::byte> sector(512);
    // Reads the last sector, at byte 1048064, to show that the device is readable right up to its
    // reported end.
    auto n = sys::host().read_file_at(*h, 2047 * 512, sector);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 512u);
    EXPECT_EQ(bytes::field_le<std::uint32_t>(sector, 0), 2047u);  // each sector holds its number
    sys::host().close_handle(*h);
}

}  // namespace
}  // namespace kd::emulated
