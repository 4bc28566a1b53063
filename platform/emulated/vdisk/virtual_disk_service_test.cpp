// The emulated virtual disk service through the seam: an attachment is a new physical disk
// ("File-backed virtual") that goes away on detach or when its handle closes, the sharing
// rules between attachments, and differencing VHDs read through their parent.
#include "platform/emulated/vdisk/virtual_disk_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/emulated_host.h"
#include "platform/virtual_disk.h"
#include "tests/support/temp_folder.h"

namespace kd::emulated {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint32_t sharing_violation = 0x80070020;
const sys::VirtualStorageType any_type{sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN,
                                       sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};

class VirtualDiskServiceTest : public ::testing::Test {
  protected:
    sys::Host& host() { return sys::host(); }

    sys::OwnedHandle create(const std::string& name, std::uint64_t size,
                            std::uint32_t logical = 512, std::uint32_t physical = 512,
                            std::string parent = {}) {
        sys::CreateVirtualDiskParameters p;
        p.maximum_size = size;
        p.sector_size_in_bytes = logical;
        p.physical_sector_size_in_bytes = physical;
        p.parent_path = std::move(parent);
        auto h = host().create_virtual_disk(any_type, path(name), 0, 0, 0, p);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
        return sys::OwnedHandle(h.value_or(sys::invalid_handle));
    }
    // A VHD with an access mask (version 1), a VHDX read-only with version 2 parameters.
    Result<sys::Handle> open(const std::string& name) {
        if (name.ends_with(".vhdx")) return open_v2(name, {.version = 2, .read_only = true});
        return host().open_virtual_disk(
            any_type, path(name),
            sys::VIRTUAL_DISK_ACCESS_GET_INFO | sys::VIRTUAL_DISK_ACCESS_ATTACH_RO, 0, v1);
    }
    Result<sys::Handle> open_v2(const std::string& name, sys::OpenVirtualDiskParameters p,
                                std::uint32_t access = sys::VIRTUAL_DISK_ACCESS_NONE) {
        return host().open_virtual_disk(any_type, path(name), access, 0, p);
    }
    const sys::OpenVirtualDiskParameters v1{};
    std::uint32_t attached_disk(sys::Handle h) {
        std::vector<char16_t> buffer(64);
        std::uint32_t size = 0;
        auto ok = host().get_virtual_disk_physical_path(h, buffer, size);
        EXPECT_TRUE(ok.has_value());
        const std::u16string text(buffer.data());
        const std::u16string prefix = u"\\\\.\\PhysicalDrive";
        EXPECT_TRUE(text.starts_with(prefix));
        EXPECT_EQ(size, (text.size() + 1) * 2);
        return static_cast<std::uint32_t>(
            std::stoul(std::string(text.begin() + prefix.size(), text.end())));
    }
    Result<sys::Handle> open_disk(std::uint32_t number, bool write = false) {
        return host().create_file("\\\\.\\PhysicalDrive" + std::to_string(number),
                                  sys::GENERIC_READ | (write ? sys::GENERIC_WRITE : 0u),
                                  sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE, sys::OPEN_EXISTING,
                                  0);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    MachineDescription machine_ = bare_machine();
    sys::ScopedHost scope_{std::make_unique<EmulatedHost>(machine_)};
    test::TempFolder folder_;
};

TEST_F(VirtualDiskServiceTest, AnAttachedImageIsANewFileBackedDiskUntilDetached) {
    auto image = create("a.vhdx", 40 * MiB, 512, 4096);
    ASSERT_TRUE(
        host().attach_virtual_disk(image.get(), sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER, 0));
    const std::uint32_t number = attached_disk(image.get());
    EXPECT_EQ(number, 1u);  // disk 0 is the machine's own

    auto disk = open_disk(number, true);
    ASSERT_TRUE(disk.has_value());
    sys::OwnedHandle owned(*disk);
    std::vector<std::byte> query(sys::property_query::size);
    bytes::store_le<std::uint32_t>(query.data(), sys::StorageDeviceProperty);
    auto descriptor =
        host().device_io_control(*disk, sys::IOCTL_STORAGE_QUERY_PROPERTY, query, 1024);
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(bytes::field_le<std::uint32_t>(descriptor->output, sys::device_descriptor::bus_type),
              15u);
    bytes::store_le<std::uint32_t>(query.data(), sys::StorageAccessAlignmentProperty);
    auto alignment = host().device_io_control(*disk, sys::IOCTL_STORAGE_QUERY_PROPERTY, query, 256);
    ASSERT_TRUE(alignment.has_value());
    auto length = host().device_io_control(*disk, sys::IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(bytes::field_le<std::uint64_t>(length->output, 0), 40 * MiB);

    std::vector<std::byte> sector(512, std::byte{0x5A});
    ASSERT_TRUE(host().write_file_at(*disk, 33 * MiB, sector));
    std::vector<std::byte> back(512);
    ASSERT_TRUE(host().read_file_at(*disk, 33 * MiB, back));
    EXPECT_EQ(back, sector);

    ASSERT_TRUE(host().detach_virtual_disk(image.get(), 0, 0));
    // The open handle now finds no device, and the number names no disk any more.
    auto gone = host().read_file_at(*disk, 0, back);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, 0x8007048Fu);  // ERROR_DEVICE_NOT_CONNECTED
    EXPECT_EQ(open_disk(number).error().code, 0x80070002u);
}

TEST_F(VirtualDiskServiceTest, ClosingTheHandleDetachesAndFreesTheNumber) {
    {
        auto first = create("one.vhd", 4 * MiB);
        ASSERT_TRUE(host().attach_virtual_disk(first.get(), 0, 0));
        EXPECT_EQ(attached_disk(first.get()), 1u);
        auto second = create("two.vhd", 4 * MiB);
        ASSERT_TRUE(host().attach_virtual_disk(second.get(), 0, 0));
        EXPECT_EQ(attached_disk(second.get()), 2u);
    }
    EXPECT_FALSE(open_disk(1).has_value());
    EXPECT_FALSE(open_disk(2).has_value());
    auto again = open("two.vhd");
    ASSERT_TRUE(again.has_value());
    sys::OwnedHandle owned(*again);
    ASSERT_TRUE(host().attach_virtual_disk(*again, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0));
    EXPECT_EQ(attached_disk(*again), 1u);
}

TEST_F(VirtualDiskServiceTest, AnImageAttachedForWritingIsASharingViolationForEveryOtherOpen) {
    auto writer = create("busy.vhdx", 8 * MiB);
    ASSERT_TRUE(host().attach_virtual_disk(writer.get(), 0, 0));
    auto second = open("busy.vhdx");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, sharing_violation);

    writer.reset();  // closed: detached and released
    auto reader = open("busy.vhdx");
    ASSERT_TRUE(reader.has_value());
    sys::OwnedHandle owned(*reader);
    // Readers share; a writer is refused while one reads.
    auto another = open("busy.vhdx");
    ASSERT_TRUE(another.has_value());
    host().close_handle(*another);
    auto rw = open_v2("busy.vhdx", {.version = 2});
    ASSERT_FALSE(rw.has_value());
    EXPECT_EQ(rw.error().code, sharing_violation);
}

TEST_F(VirtualDiskServiceTest, AReadOnlyAttachmentRefusesWritesAndTheAccessMaskIsHonoured) {
    { auto made = create("ro.vhd", 8 * MiB); }
    auto h = open("ro.vhd");
    ASSERT_TRUE(h.has_value());
    sys::OwnedHandle owned(*h);
    // Opened for read-only attachment: no read-write attachment, no detach right.
    EXPECT_EQ(host().attach_virtual_disk(*h, 0, 0).error().code, 0x80070005u);
    ASSERT_TRUE(host().attach_virtual_disk(*h, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0));
    auto disk = open_disk(attached_disk(*h), true);
    ASSERT_TRUE(disk.has_value());
    sys::OwnedHandle disk_owned(*disk);
    std::vector<std::byte> sector(512);
    EXPECT_EQ(host().write_file_at(*disk, 0, sector).error().code, 0x80070013u);  // write protect
    EXPECT_EQ(host().detach_virtual_disk(*h, 0, 0).error().code, 0x80070005u);
}

TEST_F(VirtualDiskServiceTest, AVhdxOpensWithVersionTwoParametersOnly) {
    { auto made = create("p.vhdx", 8 * MiB); }
    constexpr std::uint32_t invalid_parameter = 0x80070057, denied = 0x80070005;
    // Version 1 (an access mask) is the VHD provider's; version 2 carries no access mask.
    EXPECT_EQ(host()
                  .open_virtual_disk(any_type, path("p.vhdx"), sys::VIRTUAL_DISK_ACCESS_ALL, 0, v1)
                  .error()
                  .code,
              invalid_parameter);
    EXPECT_EQ(open_v2("p.vhdx", {.version = 2, .read_only = true}, sys::VIRTUAL_DISK_ACCESS_READ)
                  .error()
                  .code,
              invalid_parameter);
    EXPECT_EQ(open_v2("p.vhdx", {.version = 3}).error().code, invalid_parameter);

    // Information only: the information, nothing else.
    auto info_only = open_v2("p.vhdx", {.version = 2, .get_info_only = true});
    ASSERT_TRUE(info_only.has_value());
    sys::OwnedHandle info_owned(*info_only);
    std::vector<std::byte> info(64);
    bytes::store_le<std::uint32_t>(info.data(), sys::GET_VIRTUAL_DISK_INFO_SIZE);
    EXPECT_TRUE(host().get_virtual_disk_information(*info_only, info));
    EXPECT_EQ(host()
                  .attach_virtual_disk(*info_only, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0)
                  .error()
                  .code,
              denied);

    // Read-only: attach read-only, read information and detach; never read-write.
    auto h = open("p.vhdx");
    ASSERT_TRUE(h.has_value());
    sys::OwnedHandle owned(*h);
    EXPECT_EQ(host().attach_virtual_disk(*h, 0, 0).error().code, denied);
    ASSERT_TRUE(host().attach_virtual_disk(*h, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0));
    EXPECT_TRUE(host().get_virtual_disk_information(*h, info));
    EXPECT_TRUE(host().detach_virtual_disk(*h, 0, 0));
}

TEST_F(VirtualDiskServiceTest, AttachingTakesAnElevatedProcess) {
    MachineDescription plain = bare_machine();
    plain.elevation = Elevation::NotElevated;
    sys::ScopedHost unelevated(std::make_unique<EmulatedHost>(plain));
    auto image = create("u.vhdx", 8 * MiB);
    EXPECT_EQ(host().attach_virtual_disk(image.get(), 0, 0).error().code, 0x80070522u);
}

TEST_F(VirtualDiskServiceTest, ADifferencingVhdReadsThroughItsParentAndReportsIt) {
    std::vector<std::byte> base_data(3 * MiB);
    for (std::size_t i = 0; i < base_data.size(); ++i)
        base_data[i] = static_cast<std::byte>(i * 7 + 1);
    {
        auto base = create("base.vhd", 6 * MiB);
        ASSERT_TRUE(host().attach_virtual_disk(base.get(), 0, 0));
        auto disk = open_disk(attached_disk(base.get()), true);
        ASSERT_TRUE(host().write_file_at(*disk, 0, base_data));
        host().close_handle(*disk);
    }
    std::vector<std::byte> changed(1024, std::byte{0xEE});
    {
        auto child = create("child.vhd", 0, 512, 512, path("base.vhd"));
        ASSERT_TRUE(host().attach_virtual_disk(child.get(), 0, 0));
        auto disk = open_disk(attached_disk(child.get()), true);
        ASSERT_TRUE(host().write_file_at(*disk, 2 * MiB - 512, changed));
        host().close_handle(*disk);
    }
    auto child = open("child.vhd");
    ASSERT_TRUE(child.has_value());
    sys::OwnedHandle owned(*child);
    std::vector<std::byte> info(4096);
    bytes::store_le<std::uint32_t>(info.data(), sys::GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE);
    ASSERT_TRUE(host().get_virtual_disk_information(*child, info));
    EXPECT_EQ(bytes::load_le<std::uint32_t>(info.data() + 8), sys::PROVIDER_SUBTYPE_DIFFERENCING);
    std::fill(info.begin(), info.end(), std::byte{0});
    bytes::store_le<std::uint32_t>(info.data(), sys::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
    ASSERT_TRUE(host().get_virtual_disk_information(*child, info));
    EXPECT_EQ(bytes::load_le<std::uint32_t>(info.data() + 8), 1u);  // resolved
    EXPECT_EQ(bytes::load_le<std::uint16_t>(info.data() + 12), u'/');

    ASSERT_TRUE(host().attach_virtual_disk(*child, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0));
    auto disk = open_disk(attached_disk(*child));
    ASSERT_TRUE(disk.has_value());
    sys::OwnedHandle disk_owned(*disk);
    std::vector<std::byte> read(4 * MiB);
    ASSERT_TRUE(host().read_file_at(*disk, 0, read));
    std::vector<std::byte> expected = base_data;
    expected.resize(4 * MiB);
    std::copy(changed.begin(), changed.end(), expected.begin() + 2 * MiB - 512);
    EXPECT_TRUE(read == expected);
}

TEST_F(VirtualDiskServiceTest, ADifferencingVhdWithoutItsParentOpensButDoesNotAttach) {
    { auto base = create("gone.vhd", 4 * MiB); }
    { auto child = create("orphan.vhd", 0, 512, 512, path("gone.vhd")); }
    std::filesystem::remove(folder_ / "gone.vhd");
    auto child = open("orphan.vhd");
    ASSERT_TRUE(child.has_value());
    sys::OwnedHandle owned(*child);
    std::vector<std::byte> info(4096);
    bytes::store_le<std::uint32_t>(info.data(), sys::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
    ASSERT_TRUE(host().get_virtual_disk_information(*child, info));
    EXPECT_EQ(bytes::load_le<std::uint32_t>(info.data() + 8), 0u);  // not resolved
    EXPECT_EQ(
        host().attach_virtual_disk(*child, sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY, 0).error().code,
        sys::ERROR_VHD_PARENT_VHD_NOT_FOUND);
}

TEST_F(VirtualDiskServiceTest, CreationRefusesWhatTheProviderCannotMake) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint32_t logical;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"odd.vhdx", 8 * MiB + 100, 512, 0x80070057},
        {"four-k.vhd", 8 * MiB, 4096, sys::ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE},
        {"huge.vhd", 2041ull << 30, 512, 0x80070057},
        {"missing/folder.vhdx", 8 * MiB, 512, 0x80070003},
        {"plain.img", 8 * MiB, 512, 0x80070057},
    };
    for (const Case& c : cases) {
        sys::CreateVirtualDiskParameters p;
        p.maximum_size = c.size;
        p.sector_size_in_bytes = c.logical;
        auto h = host().create_virtual_disk(any_type, path(c.name), 0, 0, 0, p);
        ASSERT_FALSE(h.has_value()) << c.name;
        EXPECT_EQ(h.error().code, c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder_ / c.name)) << c.name;
    }
    { auto made = create("exists.vhdx", 8 * MiB); }
    sys::CreateVirtualDiskParameters p;
    p.maximum_size = 8 * MiB;
    EXPECT_EQ(host().create_virtual_disk(any_type, path("exists.vhdx"), 0, 0, 0, p).error().code,
              0x80070050u);
}

TEST_F(VirtualDiskServiceTest, AFileOfNoVirtualDiskFormatIsNotRecognised) {
    std::filesystem::create_directories(folder_.path());
    { std::ofstream(folder_ / "plain.vhd") << std::string(4096, 'x'); }
    EXPECT_EQ(open("plain.vhd").error().code, sys::ERROR_VHD_FORMAT_UNKNOWN);
    EXPECT_EQ(open("absent.vhdx").error().code, 0x80070002u);
}

// A dynamic VHD grows by a block: its footer moves to the new end first, so that the file ends
// in a footer whichever step fails (or the process stops at): here the footer's own write.
TEST(VirtualDiskGrowth, AVhdWhoseGrowthFailsStillOpens) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder.path());
    const std::string image = (folder.path() / "g.vhd").string();
    MachineDescription machine = bare_machine();
    // 40 MiB: footer, header and a one-sector table, then the footer at 2048; the first block
    // takes that place with its 512-byte bitmap and 2 MiB of data.
    IoErrorFault footer_write;
    footer_write.target = FaultTarget{std::nullopt, fault_path(image)};
    footer_write.offset = 2048 + 512 + 2 * MiB;
    footer_write.length = 512;
    footer_write.kinds = WriteTransfer;
    machine.faults.io_errors.push_back(footer_write);
    sys::ScopedHost scope(std::make_unique<EmulatedHost>(machine));
    sys::Host& host = sys::host();
    {
        sys::CreateVirtualDiskParameters p;
        p.maximum_size = 40 * MiB;
        auto made = host.create_virtual_disk(any_type, image, 0, 0, 0, p);
        ASSERT_TRUE(made) << made.error().message();
        sys::OwnedHandle owned(*made);
        ASSERT_TRUE(
            host.attach_virtual_disk(*made, sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER, 0));
        auto disk =
            host.create_file(R"(\\.\PhysicalDrive1)", sys::GENERIC_READ | sys::GENERIC_WRITE,
                             sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE, sys::OPEN_EXISTING, 0);
        ASSERT_TRUE(disk);
        sys::OwnedHandle disk_handle(*disk);
        std::vector<std::byte> sector(512, std::byte{0x5A});
        EXPECT_FALSE(host.write_file_at(*disk, 0, sector));
        ASSERT_TRUE(host.detach_virtual_disk(*made, 0, 0));
    }
    auto reopened = host.open_virtual_disk(
        any_type, image, sys::VIRTUAL_DISK_ACCESS_GET_INFO | sys::VIRTUAL_DISK_ACCESS_ATTACH_RO, 0,
        sys::OpenVirtualDiskParameters{});
    ASSERT_TRUE(reopened) << reopened.error().message();
    sys::OwnedHandle owned(*reopened);
    EXPECT_EQ(std::filesystem::file_size(image), 2048u + 512);
}

}  // namespace
}  // namespace kd::emulated
