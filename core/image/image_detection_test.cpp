/*
 * Checks detection and opening against small files built in the fixture's folder. Most are made by
 * `make`, which writes a few leading bytes and sets the length, because detection looks at little
 * more than the start, the last sector and the size. The fixed VHD and one raw image come from
 * their real writers instead, so those cases also cover the way from writer to reader. Error texts
 * are compared word for word, so a change of wording in the detection code or in a reader has to
 * be made here too.
 */
#include "core/image/image_detection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/image/endian.h"
#include "core/image/raw_image.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

using test::bytes_of;
using test::write_native_file;

class ImageDetectionTest : public test::ImageFileTest {
  protected:
    // A file of `length` zero bytes that begins with `head`.
    std::string make(const std::string& name, std::vector<std::byte> head, std::uint64_t length) {
        const auto path = file(name);
        write_native_file(path, 0, head);
        // The resize also extends the file, and the added bytes read as zeros. Taking the larger
        // of the two lengths keeps a too small `length` from cutting off part of `head`.
        std::filesystem::resize_file(path, std::max<std::uint64_t>(length, head.size()));
        return path;
    }
};

TEST_F(ImageDetectionTest, TheFirstMatchingSignatureDecides) {
    // 68 bytes is the shortest file that can hold the whole signature, which takes up bytes 64 to
    // 67; case "g" uses exactly that length.
    std::vector<std::byte> vdi(68);
    store_le<std::uint32_t>(vdi.data() + 64, 0xBEDA107F);
    struct Case {
        const char* name;
        std::vector<std::byte> head;
        std::uint64_t length;
        ImageFormat format;
    };
    // Lengths such as 100, 16 and 30 are no multiple of 512, which shows that a signature is
    // enough by itself. Case "j" has no signature and no footer, and is raw only because 4096 is
    // eight sectors.
    const std::vector<Case> cases = {
        {"a", bytes_of("vhdxfile"), 4096, ImageFormat::Vhdx},
        {"b", bytes_of("conectix"), 4096, ImageFormat::Vhd},
        {"c", bytes_of("KDMV"), 100, ImageFormat::Vmdk},
        {"d", bytes_of("QFI\xFB"), 4, ImageFormat::Qcow2},
        {"e", bytes_of("WithouFreSpacExt"), 16, ImageFormat::Parallels},
        {"f", bytes_of("WithoutFreeSpace"), 16, ImageFormat::Parallels},
        {"g", vdi, 68, ImageFormat::Vdi},
        {"h", bytes_of("# Disk DescriptorFile\n"), 30, ImageFormat::VmdkFlat},
        {"i", bytes_of("QFI\xFB# Disk DescriptorFile"), 512, ImageFormat::Qcow2},
        {"j", {}, 4096, ImageFormat::Raw},
    };
    for (const auto& c : cases) {
        auto detected = detect_image_format(make(c.name, c.head, c.length));
        ASSERT_TRUE(detected) << c.name << ": " << detected.error().message;
        EXPECT_EQ(detected->format, c.format) << c.name;
        EXPECT_EQ(detected->length, c.length) << c.name;
        // `chosen` is set for folders only, so a file named directly must leave it empty.
        EXPECT_FALSE(detected->chosen) << c.name;
    }
}

TEST_F(ImageDetectionTest, AFileShorterThanItsFormatsHeaderIsTruncated) {
    // The explicit length of 8 is needed because the text contains zero bytes; without it the view
    // would end after the four signature bytes and lose the version number 2 that follows.
    std::vector<std::byte> vdi(68), qcow2_v2 = bytes_of(std::string_view("QFI\xFB\0\0\0\x02", 8));
    store_le<std::uint32_t>(vdi.data() + 64, 0xBEDA107F);
    struct Case {
        const char* name;
        std::vector<std::byte> head;
        std::uint64_t length;
        std::uint64_t header_end;
    };
    // Each length is below its `header_end`, with v2.qcow2 just one byte short, 71 of 72. The two
    // qcow2 rows differ in the version field, and with it in the header length expected.
    const std::vector<Case> cases = {
        {"sparse.vmdk", bytes_of("KDMV"), 100, 512},
        {"v3.qcow2", bytes_of("QFI\xFB"), 80, 104},
        {"v2.qcow2", qcow2_v2, 71, 72},
        {"disk.hds", bytes_of("WithouFreSpacExt"), 40, 64},
        {"disk.vdi", vdi, 400, 512},
    };
    for (const auto& c : cases) {
        // Detection succeeds for these files, as their signatures are whole; the error comes from
        // the reader that open_image then calls.
        auto opened = open_image(make(c.name, c.head, c.length));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message,
                  fmt::format("the header points at byte {} of a {}-byte file. The image is "
                              "truncated or corrupt.",
                              c.header_end, c.length))
            << c.name;
    }
}

TEST_F(ImageDetectionTest, AFixedVhdIsFoundByItsLastSectorWhateverItsFirstBytesHold) {
    const auto path = file("disk.vhd");
    auto created = create_fixed_vhd(path, 1024 * 1024, 512);
    ASSERT_TRUE(created);
    // These bytes match no signature, so detection has to get as far as the footer. They also show
    // that the footer is tested before the raw rule.
    ASSERT_TRUE(created->sink->write_at(0, bytes_of("some disk bytes")));
    ASSERT_TRUE(created->sink->finish());
    auto detected = detect_image_format(path);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->format, ImageFormat::VhdFixed);
    auto source = open_image(path);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ((*source)->size(), fixed_vhd_padded_size(1024 * 1024));
}

TEST_F(ImageDetectionTest, LengthsThatAreNoSectorMultipleMatchNothing) {
    // 4095 is 511 bytes past seven sectors and long enough for the footer test, while 3 is below
    // one sector and skips that test.
    for (const auto& [name, length] : {std::pair{"short", 4095u}, std::pair{"tiny", 3u}}) {
        const auto path = make(name, {}, length);
        auto detected = detect_image_format(path);
        ASSERT_FALSE(detected);
        EXPECT_EQ(detected.error().kind, ImageOpenError::Kind::NoFormat);
        EXPECT_EQ(detected.error().message,
                  fmt::format("{} does not match any image format this tool reads, and its length "
                              "({} bytes) is not a whole number of sectors, so it is not a raw "
                              "image either.",
                              path, length));
    }
    // A three-byte file is only tested against the footer and raw rules: "KDM" is no VMDK.
    EXPECT_FALSE(detect_image_format(make("kdm", bytes_of("KDM"), 3)));
    // The attribute lookup finds nothing here, so this error comes from the attempt to open the
    // file. The expected text includes the system's own message in English.
    auto missing = detect_image_format(file("missing.img"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              file("missing.img") +
                  " could not be read: The system cannot find the file specified. (0x80070002)");
}

TEST_F(ImageDetectionTest, VhdAndVhdxAreLeftToTheVirtualDiskService) {
    for (const auto& [magic, shown] :
         {std::pair{"conectix", "VHD"}, std::pair{"vhdxfile", "VHDX"}}) {
        // The .bin extension shows that the name plays no part. Detection accepts both files, and
        // the refusal comes from open_detected_image.
        const auto path = make(std::string(magic) + ".bin", bytes_of(magic), 4096);
        auto opened = open_image(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ImageOpenError::Kind::AttachedByWindows);
        EXPECT_EQ(opened.error().message,
                  fmt::format("{} is a {}, which Windows attaches as a disk rather than this tool "
                              "parsing it.",
                              path, shown));
    }
}

TEST_F(ImageDetectionTest, AFolderNamesItsOnlyDiskFileOrOneOneLevelInside) {
    std::filesystem::create_directories(folder_ / "bundle.hdd");
    // The .xml file is not on the list of disk file extensions, so disk.hds remains the only
    // candidate.
    make("bundle.hdd/DiskDescriptor.xml", bytes_of("<xml/>"), 6);
    make("bundle.hdd/disk.hds", {}, 4096);
    auto detected = detect_image_format(file("bundle.hdd"));
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->format, ImageFormat::Raw);  // zeros: no Parallels header
    EXPECT_EQ(detected->path, file("bundle.hdd"));
    ASSERT_TRUE(detected->chosen);
    // Compared as paths rather than strings, so that a different separator between the parts does
    // not fail the test.
    EXPECT_EQ(std::filesystem::path(*detected->chosen), folder_ / "bundle.hdd" / "disk.hds");

    // Nothing at the top: the first subfolder (by name) that holds exactly one disk file.
    std::filesystem::create_directories(folder_ / "vm" / "a-two");
    std::filesystem::create_directories(folder_ / "vm" / "b-one");
    std::filesystem::create_directories(folder_ / "vm" / "c-one");
    make("vm/notes.txt", bytes_of("x"), 1);
    // a-two sorts first but holds two disk files and is passed over. b-one and c-one each hold
    // one, so the name order decides for b-one, whose upper-case extension must count as well.
    make("vm/a-two/x.vmdk", {}, 512);
    make("vm/a-two/y.vmdk", {}, 512);
    make("vm/b-one/disk.QCOW2", {}, 512);
    make("vm/c-one/disk.img", {}, 512);
    auto inner = detect_image_format(file("vm"));
    ASSERT_TRUE(inner) << inner.error().message;
    EXPECT_EQ(std::filesystem::path(*inner->chosen), folder_ / "vm" / "b-one" / "disk.QCOW2");
}

TEST_F(ImageDetectionTest, AFolderWithSeveralOrNoDiskFilesIsRefused) {
    std::filesystem::create_directories(folder_ / "two");
    make("two/a.vmdk", {}, 512);
    make("two/a-flat.vmdk", {}, 512);
    auto two = detect_image_format(file("two"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message,
              file("two") +
                  ": this folder holds 2 disk files. A split or multi-disk bundle is described "
                  "only by its own configuration file, which this tool does not read - name the "
                  "disk file itself instead.");

    std::filesystem::create_directories(folder_ / "none" / "deeper" / "deepest");
    // The image lies two levels below "none", one deeper than the search goes, and "deeper" itself
    // holds only a folder.
    make("none/deeper/deepest/disk.img", {}, 512);
    // Windows lets a process create symbolic links only with the privilege for it or in developer
    // mode; otherwise this call throws and the test fails.
    std::filesystem::create_directory_symlink(folder_ / "two", folder_ / "none" / "link");
    auto none = detect_image_format(file("none"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ImageOpenError::Kind::Folder);
    EXPECT_EQ(none.error().message,
              file("none") + ": no disk image was found in this folder or one level inside it.");
}

TEST_F(ImageDetectionTest, OpensEachOwnFormatWithItsReader) {
    // 8192 bytes are sixteen whole sectors, and the data goes to byte 4096, so the start and the
    // last sector stay zero and only the raw rule can match.
    auto raw = create_raw_image(file("disk.raw"), 8192, 512);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->sink->write_at(4096, bytes_of("raw")));
    // The sink is still alive and finish has not been called, so the file must be open to readers
    // while its writer holds it.
    auto source = open_image(file("disk.raw"));
    ASSERT_TRUE(source) << source.error().message;
    std::vector<std::byte> back(3);
    ASSERT_TRUE((*source)->read_at(4096, back));
    EXPECT_EQ(back, bytes_of("raw"));
}

}  // namespace
}  // namespace kd
