// VHDX and VHD files of the emulated virtual disk service against qemu-img: what we write is
// checked and compared byte for byte with the raw source; what qemu-img writes reads back
// identical through an attached disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/vdisk/image_headers.h"
#include "core/vdisk/virtual_disk.h"
#include "platform/virtual_disk.h"
#include "tests/support/image_fixture.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Data with holes: the first sectors, a run across the 2 MiB and 32 MiB block boundaries, a
// lone sector, and the last 4 KiB.
std::vector<std::byte> test_disk(std::uint64_t size) {
    // The vector starts as zeros, so whatever fill does not touch is a hole.
    std::vector<std::byte> bytes(size);
    std::uint32_t x = 12345;
    // Fills [from, to) with pseudo-random bytes, cut off at the end of the disk: on the 9 MiB case
    // the run around 32 MiB writes nothing. x carries on from run to run, so their contents
    // differ, yet the same size gives the same disk each time. The unsigned multiplication wraps
    // by design.
    auto fill = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < std::min(to, size); ++i) {
            x = x * 1103515245 + 12345;
            bytes[i] = static_cast<std::byte>(x >> 16);
        }
    };
    fill(0, 64 * 1024);
    fill(2 * MiB - 4096, 2 * MiB + 4096);
    fill(5 * MiB + 512 * 7, 5 * MiB + 512 * 8);
    fill(32 * MiB - 8192, 32 * MiB + 8192);
    // Needs a size of at least 4096, or the subtraction wraps round.
    fill(size - 4096, size);
    return bytes;
}

// Helpers that reach an attached image through its \\.\PhysicalDriveN device. Those returning a
// value use EXPECT, since gtest's ASSERT works only in functions returning void.
class VirtualDiskOracleTest : public test::ImageFileTest {
  protected:
    sys::OwnedHandle open_disk(std::uint32_t number, bool write) {
        auto h = sys::host().create_file(fmt::format("\\\\.\\PhysicalDrive{}", number),
                                         sys::GENERIC_READ | (write ? sys::GENERIC_WRITE : 0u),
                                         sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE,
                                         sys::OPEN_EXISTING, 0);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
        // After a failed open the test is already marked as failed; the invalid handle just lets
        // the helper return.
        return sys::OwnedHandle(h.value_or(sys::invalid_handle));
    }

    // Writes the chunks that hold data, as the copy engine skips what is zero.
    void write_disk(std::uint32_t number, const std::vector<std::byte>& bytes) {
        auto disk = open_disk(number, true);
        constexpr std::size_t chunk = 64 * 1024;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            // The last chunk may be short: a disk of 9 MiB + 512 bytes ends with a chunk of 512
            // bytes, still a whole sector.
            const auto part = std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at));
            // Skipped chunks are never sent to the disk, so the later comparisons also prove that
            // unwritten areas read as zeros.
            if (std::ranges::all_of(part, [](std::byte b) { return b == std::byte{0}; })) continue;
            auto n = sys::host().write_file_at(disk.get(), at, part);
            ASSERT_TRUE(n.has_value()) << n.error().message();
            ASSERT_EQ(*n, part.size());
        }
    }

    std::vector<std::byte> read_disk(std::uint32_t number, std::uint64_t size) {
        auto disk = open_disk(number, false);
        std::vector<std::byte> bytes(size);
        // The whole disk is read in one call, and a short read counts as a failure.
        auto n = sys::host().read_file_at(disk.get(), 0, bytes);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
        EXPECT_EQ(n.value_or(0), size);
        return bytes;
    }

    // The disk number of an attachment made through the seam directly.
    std::uint32_t attached_number(sys::Handle h) {
        std::vector<char16_t> path(64);
        std::uint32_t used = 0;
        EXPECT_TRUE(sys::host().get_virtual_disk_physical_path(h, path, used));
        // The text must be cut at the first NUL: disk_number_in_device_path rejects anything after
        // the digits, including the unused rest of the 64-character buffer.
        const std::string device(path.begin(), std::find(path.begin(), path.end(), u'\0'));
        return disk_number_in_device_path(device).value_or(0);
    }

    std::string write_source(const std::vector<std::byte>& bytes) {
        const std::string source = file("source.raw");
        test::write_native_file(source, 0, bytes);
        return source;
    }
};

nlohmann::json qemu_info(const std::string& path) {
    const auto run = test::run_tool({"qemu-img", "info", "--output=json", path});
    EXPECT_EQ(run.status, 0) << run.output;
    // With exceptions turned off, unreadable output gives a discarded value. Returning an empty
    // object instead lets the callers' value() lookups fall back to their defaults and fail as
    // ordinary expectations.
    auto json = nlohmann::json::parse(run.output, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

// qemu-img's view of an image we wrote: its format and size, a clean check where qemu-img
// checks the format, and the same bytes as the raw source.
void check_with_qemu(const std::string& image, const std::string& source, const std::string& format,
                     std::uint64_t size) {
    const auto info = qemu_info(image);
    EXPECT_EQ(info.value("format", ""), format);
    // Checked separately because qemu-img compare, unless strict, accepts images of different
    // sizes when the surplus is all zeros.
    EXPECT_EQ(info.value("virtual-size", std::uint64_t{0}), size);
    if (format == "vhdx") {
        const auto check = test::run_tool({"qemu-img", "check", "-f", "vhdx", image});
        EXPECT_EQ(check.status, 0) << check.output;
    }
    const auto compare =
        test::run_tool({"qemu-img", "compare", "-f", "raw", "-F", format, source, image});
    // The compare command exits with 0 only when the contents match; 1 means they differ, and
    // higher values mean an error.
    EXPECT_EQ(compare.status, 0) << compare.output;
}

TEST_F(VirtualDiskOracleTest, WhatIsWrittenThroughTheAttachedDiskIsWhatQemuReads) {
    struct Case {
        std::string name;
        std::string qemu_format;
        std::uint64_t size;
        std::uint32_t logical, physical;
        bool qemu_reads;  // qemu-img opens no VHDX of 4096-byte logical sectors
    };
    // The sizes vary how the last 2 MiB block is filled: 40 MiB + 4096 leaves 4 KiB in a 21st
    // block, 36 MiB fills exactly 18, and 9 MiB + 512 leaves 1 MiB + 512 bytes in a fifth. Each is
    // a multiple of its logical sector size. The upper-case extension must select VHDX as well.
    const std::vector<Case> cases = {
        {"disk.vhdx", "vhdx", 40 * MiB + 4096, 512, 4096, true},
        {"four-k.VHDX", "vhdx", 36 * MiB, 4096, 4096, false},
        {"disk.vhd", "vpc", 9 * MiB + 512, 512, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = test_disk(c.size);
        const std::string source = write_source(bytes);
        const std::string image = file(c.name);
        {
            // The holder has to go before the image is opened again: while it is attached for
            // writing, read_headers and attach_read_only would fail with InUse.
            auto attached = create_and_attach(image, c.size, c.logical, c.physical);
            ASSERT_TRUE(attached.has_value()) << attached.error().message;
            write_disk(attached->disk_number(), bytes);
            EXPECT_EQ(read_disk(attached->disk_number(), c.size), bytes);
        }  // detached here
        if (c.qemu_reads) check_with_qemu(image, source, c.qemu_format, c.size);

        // And the service reads back what it wrote, after a fresh open.
        auto headers = read_headers(image);
        ASSERT_TRUE(headers.has_value()) << headers.error().message;
        // The header fields are optionals, and an unset one never equals a value, so a query the
        // service did not answer fails here too.
        EXPECT_EQ(headers->virtual_size, c.size);
        EXPECT_EQ(headers->logical_sector_size, c.logical);
        EXPECT_EQ(headers->physical_sector_size, c.physical);
        EXPECT_EQ(headers->provider_subtype, sys::PROVIDER_SUBTYPE_DYNAMIC);
        auto again = attach_read_only(image);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(read_disk(again->disk_number(), c.size), bytes);
        // Each case uses the same name, source.raw, with a different size, so the next one starts
        // without the old file.
        std::filesystem::remove(source);
    }
}

TEST_F(VirtualDiskOracleTest, WhatQemuWritesReadsBackIdentical) {
    struct Case {
        std::vector<std::string> convert_options;
        std::string name;
        std::uint32_t storage_type;
        std::uint32_t subtype;
    };
    // The rows cover dynamic and fixed images of both formats, plus a VHDX with 1 MiB blocks. For
    // the VHD rows force_size=on keeps the exact size; otherwise qemu-img may round it to a disk
    // geometry and the virtual_size check would fail.
    const std::vector<Case> cases = {
        {{"-O", "vhdx", "-o", "subformat=dynamic"},
         "dynamic.vhdx",
         sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX,
         sys::PROVIDER_SUBTYPE_DYNAMIC},
        {{"-O", "vhdx", "-o", "subformat=dynamic,block_size=1M,block_state_zero=off"},
         "small-blocks.vhdx",
         sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX,
         sys::PROVIDER_SUBTYPE_DYNAMIC},
        {{"-O", "vhdx", "-o", "subformat=fixed"},
         "fixed.vhdx",
         sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX,
         sys::PROVIDER_SUBTYPE_FIXED},
        {{"-O", "vpc", "-o", "subformat=dynamic,force_size=on"},
         "dynamic.vhd",
         sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
         sys::PROVIDER_SUBTYPE_DYNAMIC},
        {{"-O", "vpc", "-o", "subformat=fixed,force_size=on"},
         "fixed.vhd",
         sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
         sys::PROVIDER_SUBTYPE_FIXED},
    };
    // Large enough to keep the run of data across 32 MiB, which a smaller disk would cut off.
    const std::uint64_t size = 34 * MiB;
    const auto bytes = test_disk(size);
    const std::string source = write_source(bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = file(c.name);
        std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
        argv.insert(argv.end(), c.convert_options.begin(), c.convert_options.end());
        // The finished command reads, for example: qemu-img convert -f raw -O vhdx -o
        // subformat=fixed source.raw fixed.vhdx.
        argv.insert(argv.end(), {source, image});
        const auto made = test::run_tool(argv);
        ASSERT_EQ(made.status, 0) << made.output;

        auto headers = read_headers(image);
        ASSERT_TRUE(headers.has_value()) << headers.error().message;
        EXPECT_EQ(headers->virtual_size, size);
        EXPECT_EQ(headers->storage_type, c.storage_type);
        EXPECT_EQ(headers->provider_subtype, c.subtype);
        // These images stand alone: the subtype is not differencing and no parent may be named.
        EXPECT_FALSE(headers->depends_on_parent());

        auto attached = attach_read_only(image);
        ASSERT_TRUE(attached.has_value()) << attached.error().message;
        EXPECT_EQ(read_disk(attached->disk_number(), size), bytes);
    }
}

// libvhdi honours the sector bitmaps that qemu-img ignores, follows a differencing VHD to its
// parent and reads VHDX files of 4096-byte sectors: a second reader for what we write.
constexpr const char* libvhdi_compare = R"(
import sys, pyvhdi
def opened(path):
    f = pyvhdi.file()
    f.open(path)
    return f
image = opened(sys.argv[1])
parent = opened(sys.argv[3]) if len(sys.argv) > 3 else None  # kept alive while reading
if parent:
    image.set_parent(parent)
raw = open(sys.argv[2], 'rb').read()
if image.get_media_size() != len(raw):
    sys.exit('size %d, expected %d' % (image.get_media_size(), len(raw)))
at = 0
while at < len(raw):
    n = min(1 << 20, len(raw) - at)
    if image.read_buffer_at_offset(n, at) != raw[at:at + n]:
        got = image.read_buffer_at_offset(n, at)
        first = next(i for i in range(n) if got[i] != raw[at + i])
        sys.exit('differs from byte %d on' % (at + first))
    at += n
)";

// Runs in stages that build on each other: a base VHD, a differencing child on it, one more write
// to that child, then a separate VHDX with large sectors. libvhdi judges the base, the child
// before its last write and the VHDX; the child's final state is read back through our own
// attachment.
TEST_F(VirtualDiskOracleTest, LibvhdiReadsTheBitmapsAndParentsWeWrite) {
    const std::uint64_t size = 6 * MiB;
    auto base_bytes = test_disk(size);
    const std::string base = file("base.vhd");
    {
        auto attached = create_and_attach(base, size, 512, 512);
        ASSERT_TRUE(attached.has_value()) << attached.error().message;
        write_disk(attached->disk_number(), base_bytes);
    }
    const std::string base_raw = write_source(base_bytes);
    // Under python3 -c the script's arguments start at sys.argv[1]: the image, the raw file and,
    // optionally, the parent. A mismatch leaves through sys.exit with a text, which prints it and
    // gives status 1.
    auto run = test::run_tool({"/usr/bin/python3", "-c", libvhdi_compare, base, base_raw});
    EXPECT_EQ(run.status, 0) << run.output;

    // A differencing child that changes a few scattered 4 KiB runs, some inside blocks the
    // parent holds and some where it holds nothing. (This libvhdi misreads a bitmap byte that
    // is only partly set, so single sectors are left to our own read-back below.)
    const std::string child = file("child.vhd");
    // Tracks what the child should show: the base's bytes, overwritten by each write made to the
    // child below.
    auto expected = base_bytes;
    {
        sys::CreateVirtualDiskParameters p;
        // create_and_attach takes no parent, so the child is made through the platform call
        // directly. No size is given; the script confirms that it equals the base's, since it
        // compares the media size with the length of child.raw.
        p.parent_path = base;
        auto h = sys::host().create_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            child, 0, 0, 0, p);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        sys::OwnedHandle handle(*h);
        ASSERT_TRUE(sys::host().attach_virtual_disk(handle.get(), 0, 0));
        // Declared after handle and therefore destroyed first: the device is closed before the
        // attachment ends.
        auto disk = open_disk(attached_number(handle.get()), true);
        // The first and last runs replace data of the base; the two between land where test_disk
        // left zeros.
        for (std::uint64_t at :
             {std::uint64_t{4096}, 2 * MiB - 8192, 3 * MiB + 4096, size - 4096}) {
            // Eight 512-byte sectors, aligned so that they fill one whole byte of the block's
            // sector bitmap. The fill value is the low byte of the sector number: 4096 gives 0x08,
            // 2 MiB - 8192 gives 0xF0, 3 MiB + 4096 gives 0x08 and the last run 0xF8. None is
            // zero, so a lost write shows up.
            std::vector<std::byte> sector(4096, static_cast<std::byte>(at / 512));
            ASSERT_TRUE(sys::host().write_file_at(disk.get(), at, sector));
            std::copy(sector.begin(), sector.end(), expected.begin() + static_cast<long>(at));
        }
    }
    const std::string child_raw = file("child.raw");
    test::write_native_file(child_raw, 0, expected);
    // The base is passed as third argument, since the script itself links the child to its parent.
    run = test::run_tool({"/usr/bin/python3", "-c", libvhdi_compare, child, child_raw, base});
    EXPECT_EQ(run.status, 0) << run.output;
    {
        // One more sector on its own, through a fresh read-write open of the child.
        auto h = sys::host().open_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            child, sys::VIRTUAL_DISK_ACCESS_ALL, 0, sys::OpenVirtualDiskParameters{});
        ASSERT_TRUE(h.has_value()) << h.error().message();
        sys::OwnedHandle handle(*h);
        ASSERT_TRUE(sys::host().attach_virtual_disk(handle.get(), 0, 0));
        auto disk = open_disk(attached_number(handle.get()), true);
        const std::vector<std::byte> sector(512, std::byte{0xA5});
        // Offset 4608 is sector 9, inside the run written at 4096. Its neighbours, sectors 8 and
        // 10 to 15, must still read 0x08 afterwards.
        ASSERT_TRUE(sys::host().write_file_at(disk.get(), 512 * 9, sector));
        std::copy(sector.begin(), sector.end(), expected.begin() + 512 * 9);
    }
    // Works only because the writing handles were closed with the scope above. The read has to
    // merge the child's sectors with the base's for everything the child does not hold.
    auto reread = attach_read_only(child);
    ASSERT_TRUE(reread.has_value()) << reread.error().message;
    EXPECT_TRUE(read_disk(reread->disk_number(), size) == expected);

    // A VHDX of 4096-byte sectors, which qemu-img does not open.
    const std::string four_k = file("four-k.vhdx");
    const auto four_k_bytes = test_disk(34 * MiB);
    {
        // The attachment is again limited to its own scope, so the image is closed before another
        // program reads it.
        auto attached = create_and_attach(four_k, four_k_bytes.size(), 4096, 4096);
        ASSERT_TRUE(attached.has_value()) << attached.error().message;
        write_disk(attached->disk_number(), four_k_bytes);
    }
    const std::string four_k_raw = file("four-k.raw");
    test::write_native_file(four_k_raw, 0, four_k_bytes);
    run = test::run_tool({"/usr/bin/python3", "-c", libvhdi_compare, four_k, four_k_raw});
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace kd
