// Attachments on the emulated machine end with their holder, and an image attached for
// writing is reported as in use to anyone else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/vdisk/image_headers.h"
#include "core/vdisk/virtual_disk.h"
#include "platform/virtual_disk.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

class VirtualDiskLifecycleTest : public test::ImageFileTest {
  protected:
    // Opens the drive with no access rights, just to learn whether it exists, and closes it at
    // once so that the probe itself holds nothing open.
    bool disk_present(std::uint32_t number) {
        auto h = sys::host().create_file(fmt::format("\\\\.\\PhysicalDrive{}", number), 0,
                                         sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE,
                                         sys::OPEN_EXISTING, 0);
        if (h) sys::host().close_handle(*h);
        return h.has_value();
    }
};

TEST_F(VirtualDiskLifecycleTest, AnImageAttachedForWritingIsInUseUntilItsHolderIsDropped) {
    const std::string image = file("target.vhdx");
    // Kept outside the inner scope, because the number is still needed once the holder that
    // reported it is gone.
    std::uint32_t number = 0;
    {
        auto target = create_and_attach(image, 64 << 20, 512, 512);
        ASSERT_TRUE(target.has_value()) << target.error().message;
        number = target->disk_number();
        EXPECT_TRUE(disk_present(number));

        // The refusal comes from opening the image, not from attaching it, hence InUse rather than
        // AttachFailed.
        auto source = attach_read_only(image);
        ASSERT_FALSE(source.has_value());
        EXPECT_EQ(source.error().kind, VirtualDiskError::Kind::InUse);
        EXPECT_EQ(source.error().message,
                  image +
                      " is in use by another process. If this is a VM's disk, the VM is probably "
                      "running - shut it down, or take a checkpoint so the parent becomes "
                      "read-only.");
        EXPECT_EQ(read_headers(image).error().kind, VirtualDiskError::Kind::InUse);

        // A holder moved elsewhere keeps the attachment; the moved-from one lets it be.
        AttachedImage moved = std::move(*target);
        // Both holders now live until the closing brace; the disk must survive the move and go
        // only there.
        EXPECT_TRUE(disk_present(number));
    }
    EXPECT_FALSE(disk_present(number));

    auto reader = attach_read_only(image);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    EXPECT_TRUE(disk_present(reader->disk_number()));
    // Read-only attachments do not exclude each other: the same image is attached twice at once,
    // as two disks with different numbers.
    auto second_reader = attach_read_only(image);
    ASSERT_TRUE(second_reader.has_value()) << second_reader.error().message;
    EXPECT_NE(second_reader->disk_number(), reader->disk_number());
}

TEST_F(VirtualDiskLifecycleTest, FailuresNameTheImageAndLeaveNothingAttached) {
    auto missing = attach_read_only(file("absent.vhdx"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "could not open " + file("absent.vhdx") +
                  " as a virtual disk: The system cannot find the file specified. (0x80070002)");

    // One byte is enough: the existence check comes before anything is created, so the content is
    // never looked at.
    test::write_native_file(file("exists.vhd"), 0, test::bytes_of("x"));
    EXPECT_EQ(create_and_attach(file("exists.vhd"), 1 << 20, 512, 512).error().kind,
              VirtualDiskError::Kind::TargetExists);

    // A VHD with 4096-byte sectors passes the checks on name and extension and is refused by the
    // create call. The reason is the service's own text, so only the start of the message is
    // compared.
    auto four_k_vhd = create_and_attach(file("fourk.vhd"), 1 << 20, 4096, 4096);
    ASSERT_FALSE(four_k_vhd.has_value());
    EXPECT_EQ(four_k_vhd.error().kind, VirtualDiskError::Kind::CreateFailed);
    EXPECT_TRUE(
        four_k_vhd.error().message.starts_with(file("fourk.vhd") + " could not be created: "))
        << four_k_vhd.error().message;
    // None of the three failures got as far as the attach step, so no such drive may have
    // appeared.
    EXPECT_FALSE(disk_present(1));
}

}  // namespace
}  // namespace kd
