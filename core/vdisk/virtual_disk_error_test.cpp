/*
 * Checks the kind and the exact message of each error builder, so a change of wording in
 * virtual_disk_error.cpp has to be repeated here. The builders run while the table of cases is
 * filled, and the loop then compares the stored errors with literal expectations. No disk, file or
 * service is involved.
 */
#include "core/vdisk/virtual_disk_error.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(VirtualDiskError, EveryVariantReadsAsTheOperatorSeesIt) {
    const Error sharing{0x80070020,
                        "The process cannot access the file because it is being used by another "
                        "process."};
    const Error denied{0x80070005, "Access is denied."};
    // An error without system text: message() then gives the bare code, "0xC03A0004", where denied
    // gives its text followed by the code in parentheses.
    const Error no_text{0xC03A0004, ""};
    using enum VirtualDiskError::Kind;
    struct Case {
        VirtualDiskError error;
        VirtualDiskError::Kind kind;
        std::string message;
    };
    // Ten rows cover the eight kinds: open_failed appears three times (sharing violation, text, no
    // text) and unsupported_extension twice (with and without an extension).
    const Case cases[] = {
        {open_failed("D:\\vm\\disk.vhdx", sharing), InUse,
         "D:\\vm\\disk.vhdx is in use by another process. If this is a VM's disk, the VM is "
         "probably running - shut it down, or take a checkpoint so the parent becomes "
         "read-only."},
        {open_failed("a.vhd", denied), OpenFailed,
         "could not open a.vhd as a virtual disk: Access is denied. (0x80070005)"},
        {open_failed("a.vhd", no_text), OpenFailed,
         "could not open a.vhd as a virtual disk: 0xC03A0004"},
        {attach_failed("a.vhdx", denied), AttachFailed,
         "could not attach a.vhdx: Access is denied. (0x80070005)"},
        {no_device_path("a.vhdx", denied), NoDevicePath,
         "a.vhdx attached but Windows did not report its device path: Access is denied. "
         "(0x80070005)"},
        {unrecognised_device_path("a.vhdx", "\\\\?\\scsi#disk"), UnrecognisedDevicePath,
         "a.vhdx attached as an unrecognised device path \\\\?\\scsi#disk"},
        {target_exists("b.vhdx"), TargetExists,
         "b.vhdx already exists. Refusing to overwrite it - choose another name, or delete it "
         "yourself if you meant to replace it."},
        {unsupported_extension("b.iso", "iso"), UnsupportedExtension,
         "b.iso has extension iso, which is not an image format this can write. Use .vhdx, .vhd, "
         ".vmdk, .vdi, .qcow2, .hdd, .img or .raw (--format vhd-fixed or vmdk-flat for a fixed "
         "VHD or a flat VMDK)."},
        {unsupported_extension(".vhdx", ""), UnsupportedExtension,
         ".vhdx has no extension, so it names no image format this can write. Use .vhdx, .vhd, "
         ".vmdk, .vdi, .qcow2, .hdd, .img or .raw (--format vhd-fixed or vmdk-flat for a fixed "
         "VHD or a flat VMDK)."},
        {create_failed("b.vhdx", denied), CreateFailed,
         "b.vhdx could not be created: Access is denied. (0x80070005)"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the expected message printed with a
    // wrong kind tells which row it was.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.message;
        EXPECT_EQ(c.error.message, c.message);
    }
}

}  // namespace
}  // namespace kd
