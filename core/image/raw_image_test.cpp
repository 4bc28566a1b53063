#include "core/image/raw_image.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "tests/support/image_fixture.h"

namespace kd {
namespace {

using test::bytes_of;
using test::ImageFileTest;

class RawImageTest : public ImageFileTest {};

TEST_F(RawImageTest, CreatesASparseFileOfTheSourceSizeAndReadsBackWhatWasWritten) {
    const auto path = file("disk.img");
    auto created = create_raw_image(path, 3 * 1024 * 1024, 4096);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->sparse, true);
    EXPECT_EQ(std::filesystem::file_size(path), 3u * 1024 * 1024);
    ImageSink& sink = *created->sink;
    EXPECT_TRUE(sink.is_image());
    EXPECT_EQ(sink.sector_size(), 4096u);

    const auto data = bytes_of("written at one mebibyte");
    ASSERT_TRUE(sink.write_at(1024 * 1024, data));
    std::vector<std::byte> back(data.size());
    ASSERT_TRUE(sink.read_at(1024 * 1024, back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(std::filesystem::file_size(path), 3u * 1024 * 1024);
}

TEST_F(RawImageTest, TheWriterKnowsWhichRangesHoldData) {
    auto created = create_raw_image(file("disk.img"), 4 * 1024 * 1024, 512);
    ASSERT_TRUE(created);
    const std::vector<std::byte> data(8192, std::byte{1});
    ASSERT_TRUE(created->sink->write_at(1024 * 1024, data));
    const AllocatedRanges ranges = created->sink->allocated_ranges();
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->size(), 1u);
    EXPECT_LE(ranges->front().start, 1024u * 1024);
    EXPECT_GE(ranges->front().end, 1024u * 1024 + 8192);
    EXPECT_LT(ranges->front().end - ranges->front().start, 1024u * 1024);
}

TEST_F(RawImageTest, AWriteEndingBeyondTheSizeFailsAndTouchesNothing) {
    const auto path = file("disk.img");
    auto created = create_raw_image(path, 4096, 512);
    ASSERT_TRUE(created);
    const std::vector<std::byte> two(2, std::byte{0xAB});
    auto r = created->sink->write_at(4095, two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0x80070026u);
    EXPECT_EQ(test::read_native_file(path), std::vector<std::byte>(4096));
    std::vector<std::byte> buffer(1);
    EXPECT_EQ(created->sink->read_at(~std::uint64_t{0}, buffer).error().code, 0x80070026u);
}

TEST_F(RawImageTest, AnExistingFileOrFolderIsRefusedUntouched) {
    const auto existing = file("taken.img");
    test::write_native_file(existing, 0, bytes_of("keep"));
    std::filesystem::create_directory(file("folder.img"));
    for (const auto& path : {existing, file("folder.img")}) {
        auto created = create_raw_image(path, 4096, 512);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, ImageCreateError::Kind::Exists);
        EXPECT_EQ(created.error().message,
                  path +
                      " already exists. Refusing to overwrite it - choose another name, or "
                      "delete it yourself if you meant to replace it.");
    }
    EXPECT_EQ(test::read_native_file(existing), bytes_of("keep"));
}

TEST_F(RawImageTest, ACreationInAMissingFolderNamesThePath) {
    const auto path = file("missing/disk.img");
    auto created = create_raw_image(path, 4096, 512);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              path +
                  " could not be created: The system cannot find the path specified. "
                  "(0x80070003)");
}

TEST_F(RawImageTest, OpensSectorMultiplesAndRefusesOtherLengths) {
    test::write_native_file(file("good.img"), 0, std::vector<std::byte>(4096));
    test::write_native_file(file("short.img"), 0, std::vector<std::byte>(4095));
    test::write_native_file(file("empty.img"), 0, {});

    auto good = open_raw_image(file("good.img"));
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ((*good)->size(), 4096u);
    EXPECT_EQ((*good)->sector_size(), 512u);

    for (const auto& [name, length] : {std::pair{"short.img", 4095}, std::pair{"empty.img", 0}}) {
        auto bad = open_raw_image(file(name));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, ImageOpenError::Kind::RawLength);
        EXPECT_EQ(bad.error().message,
                  fmt::format("{} is {} bytes, which is not a whole number of sectors. A raw "
                              "image is a disk from byte zero, so its length is always a sector "
                              "multiple - this file is truncated, or it is not a disk image.",
                              file(name), length));
    }
    auto missing = open_raw_image(file("missing.img"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              file("missing.img") +
                  " could not be read: The system cannot find the file specified. (0x80070002)");
}

TEST_F(RawImageTest, ReadsAndReportsTheFileSystemsAllocatedRanges) {
    const auto path = file("sparse.img");
    const std::size_t mib = 1024 * 1024;
    test::write_native_file(path, mib, std::vector<std::byte>(8192, std::byte{1}));
    test::write_native_file(path, 3 * mib, std::vector<std::byte>(4096, std::byte{2}));
    std::filesystem::resize_file(path, 4 * mib);

    auto source = open_raw_image(path);
    ASSERT_TRUE(source);
    auto ranges = (*source)->allocated_ranges();
    ASSERT_TRUE(ranges);
    ASSERT_TRUE(ranges->has_value());
    EXPECT_EQ(**ranges, (std::vector<ByteRange>{{mib, mib + 8192}, {3 * mib, 3 * mib + 4096}}));

    std::vector<std::byte> buffer(4);
    ASSERT_TRUE((*source)->read_at(3 * mib, buffer));
    EXPECT_EQ(buffer, std::vector<std::byte>(4, std::byte{2}));
    EXPECT_EQ((*source)->read_at(4 * mib - 2, buffer).error().code, 0x80070026u);
}

}  // namespace
}  // namespace kd
