#include "core/image/create_image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/image/image_detection.h"
#include "core/image/incomplete_image.h"
#include "core/image/write_behind.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "tests/support/described_machine.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

class CreateImageTest : public test::ImageFileTest {};

TEST_F(CreateImageTest, EveryOwnWriterRoundTripsThroughDetectionAndItsReader) {
    struct Case {
        ImageFormat format;
        const char* name;
    };
    const Case cases[] = {
        {ImageFormat::VhdFixed, "a.vhd"},  {ImageFormat::Vmdk, "b.vmdk"},
        {ImageFormat::VmdkFlat, "c.vmdk"}, {ImageFormat::Qcow2, "d.qcow2"},
        {ImageFormat::Vdi, "e.vdi"},       {ImageFormat::Parallels, "f.hdd"},
        {ImageFormat::Raw, "g.img"},
    };
    std::vector<std::byte> data(3 * mib);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>(i * 7 + i / 4096);
    for (const auto& c : cases) {
        const std::uint64_t size = 5 * mib + 512;
        auto created = create_image(c.format, file(c.name), size, 512);
        ASSERT_TRUE(created) << c.name << ": " << created.error().message;
        EXPECT_EQ(created->format, c.format);
        // Ahead of the data, then across unit boundaries, then the partial last sector.
        ASSERT_TRUE(created->sink->write_at(2 * mib + 512, data)) << c.name;
        ASSERT_TRUE(created->sink->write_at(512, std::span(data).first(70'000))) << c.name;
        ASSERT_TRUE(created->sink->write_at(size - 512, std::span(data).first(512))) << c.name;
        ASSERT_TRUE(created->sink->finish()) << c.name;

        auto detected = detect_image_format(file(c.name));
        ASSERT_TRUE(detected) << c.name << ": " << detected.error().message;
        EXPECT_EQ(detected->format, c.format) << c.name;
        auto source = open_detected_image(*detected);
        ASSERT_TRUE(source) << c.name << ": " << source.error().message;
        const std::uint64_t expected_size =
            c.format == ImageFormat::VhdFixed ? fixed_vhd_padded_size(size) : size;
        ASSERT_EQ((*source)->size(), expected_size) << c.name;
        std::vector<std::byte> whole(expected_size);
        ASSERT_TRUE((*source)->read_at(0, whole)) << c.name;
        std::vector<std::byte> expected(expected_size);
        std::copy(data.begin(), data.begin() + 70'000, expected.begin() + 512);
        std::copy(data.begin(), data.end(), expected.begin() + 2 * mib + 512);
        std::copy(data.begin(), data.begin() + 512, expected.begin() + size - 512);
        EXPECT_TRUE(whole == expected) << c.name;
    }
}

// A big disk with little data: the image holds the data and the tables that describe it; the
// tables of untouched regions stay holes that read as zeros.
TEST_F(CreateImageTest, ABigSparseDiskTakesOnlyItsDataAndItsUsedTables) {
    constexpr std::uint64_t tib = mib << 20;
    const std::vector<std::byte> data(64 * 1024, std::byte{0x6B});
    const std::uint64_t places[] = {0, tib / 2 + 3 * mib, tib - data.size()};
    for (const auto& [format, name] :
         {std::pair{ImageFormat::Qcow2, "big.qcow2"}, std::pair{ImageFormat::Vmdk, "big.vmdk"}}) {
        SCOPED_TRACE(name);
        auto created = create_image(format, file(name), tib, 512);
        ASSERT_TRUE(created) << created.error().message;
        for (std::uint64_t at : places)
            ASSERT_TRUE(created->sink->write_at(at, data));
        ASSERT_TRUE(created->sink->finish());
        created->sink.reset();

        struct stat st {};
        ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
        EXPECT_LT(std::uint64_t(st.st_blocks) * 512, 4 * mib);
        auto source = open_image(file(name));
        ASSERT_TRUE(source) << source.error().message;
        std::vector<std::byte> back(2 * data.size());
        for (std::uint64_t at : places) {
            const std::uint64_t from = std::min(at, tib - back.size());
            ASSERT_TRUE((*source)->read_at(from, back));
            for (std::size_t i = 0; i < back.size(); ++i) {
                const bool inside = from + i >= at && from + i < at + data.size();
                ASSERT_EQ(back[i], inside ? std::byte{0x6B} : std::byte{0}) << from + i;
            }
        }
    }
}

// finish reports success only once the storage has confirmed the image: a flush that fails
// fails the finish, for every writer and every file it writes at finish.
TEST(ImageDurability, AFailedFlushFailsTheFinish) {
    struct Case {
        ImageFormat format;
        const char* name;
        const char* flushed;  // the file whose flush fails
    };
    const Case cases[] = {
        {ImageFormat::VhdFixed, "a.vhd", "a.vhd"},
        {ImageFormat::Vmdk, "b.vmdk", "b.vmdk"},
        {ImageFormat::VmdkFlat, "c.vmdk", "c-flat.vmdk"},
        {ImageFormat::VmdkFlat, "c2.vmdk", "c2.vmdk"},  // the descriptor
        {ImageFormat::Qcow2, "d.qcow2", "d.qcow2"},
        {ImageFormat::Vdi, "e.vdi", "e.vdi"},
        {ImageFormat::Parallels, "f.hdd", "f.hdd/disk.hds"},
        {ImageFormat::Raw, "g.img", "g.img"},
    };
    std::string faults;
    for (const auto& c : cases)
        faults += fmt::format("{}{{\"file\": \"{}\"}}", faults.empty() ? "" : ", ", c.flushed);
    testing::DescribedMachine m(fmt::format(R"("faults": {{"flush_errors": [{}]}})", faults));
    auto host = m.start();
    ASSERT_TRUE(host);
    const std::vector<std::byte> data(4096, std::byte{0x33});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = create_image(c.format, (m.folder() / c.name).string(), 2 * mib, 512);
        ASSERT_TRUE(created) << created.error().message;
        ASSERT_TRUE(created->sink->write_at(mib, data));
        const auto finished = created->sink->finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().win32_code(), 1117u);  // ERROR_IO_DEVICE
    }
}

// A file written in bulk is flushed in the background as it gathers. A background flush that
// fails fails the finish too, though the finishing flush itself succeeds; a dropped connection
// is left to the writer's own handle, whose flush decides.
TEST(ImageDurability, AFailedBackgroundFlushFailsTheFinish) {
    struct Case {
        const char* name;
        std::uint32_t error;
        bool finishes;
    };
    const Case cases[] = {
        {"io.img", 1117, false},  // ERROR_IO_DEVICE
        {"net.img", 64, true},    // ERROR_NETNAME_DELETED
    };
    std::string faults;
    for (const auto& c : cases)
        faults += fmt::format(R"({}{{"file": "{}", "error": {}, "times": 1}})",
                              faults.empty() ? "" : ", ", c.name, c.error);
    testing::DescribedMachine m(fmt::format(R"("faults": {{"flush_errors": [{}]}})", faults));
    auto host = m.start();
    ASSERT_TRUE(host);
    const std::vector<std::byte> data(mib, std::byte{0x33});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created =
            create_image(ImageFormat::Raw, (m.folder() / c.name).string(), 128 * mib, 512);
        ASSERT_TRUE(created) << created.error().message;
        for (std::uint64_t at = 0; at <= WriteBehind::flush_interval; at += mib)
            ASSERT_TRUE(created->sink->write_at(at, data));
        const auto finished = created->sink->finish();
        ASSERT_EQ(finished.has_value(), c.finishes);
        if (c.finishes) continue;
        EXPECT_EQ(finished.error().win32_code(), c.error);
        EXPECT_TRUE(created->sink->finish());  // reported once; the storage now holds it all
    }
}

TEST_F(CreateImageTest, ReportLinesPerFormat) {
    CreatedImage raw;
    raw.format = ImageFormat::Raw;
    raw.virtual_size = 10ull << 30;
    raw.sparse = true;
    EXPECT_EQ(creation_report(raw),
              std::vector<std::string>{
                  "  sparse: 10.0 GiB long, occupying only what is written into it."});
    raw.sparse = false;
    raw.file_length = 10ull << 30;
    EXPECT_EQ(
        creation_report(raw),
        (std::vector<std::string>{"  WARNING: this filesystem has no sparse files, so the image",
                                  "           will occupy its full 10.0 GiB."}));

    CreatedImage vhd;
    vhd.format = ImageFormat::VhdFixed;
    vhd.virtual_size = (10ull << 30) + mib;
    vhd.sparse = true;
    vhd.padding = mib - 512;
    EXPECT_EQ(creation_report(vhd),
              (std::vector<std::string>{"  fixed VHD: 10.0 GiB, as Azure requires.",
                                        "  Padded by 1023.5 KiB to a whole megabyte, also an Azure",
                                        "  requirement. On a GPT disk this moves the backup",
                                        "  partition table out of the last sector; Windows repairs",
                                        "  that on first boot."}));
    vhd.padding = 29 * mib;  // to a size the geometry covers: the reason is given too
    const auto padded = creation_report(vhd);
    ASSERT_EQ(padded.size(), 8u);
    EXPECT_EQ(padded[5], "  The padding also lets the footer's disk geometry cover");
    vhd.padding = 0;
    EXPECT_EQ(creation_report(vhd).size(), 1u);

    CreatedImage flat;
    flat.format = ImageFormat::VmdkFlat;
    flat.data_file_name = "web01-flat.vmdk";
    EXPECT_EQ(creation_report(flat),
              (std::vector<std::string>{
                  "  flat VMDK: a descriptor beside web01-flat.vmdk, which is the pair",
                  "  an ESXi datastore expects. Upload both files together."}));

    CreatedImage sparse;
    sparse.virtual_size = 64ull << 30;
    for (const auto& [format, line] : std::vector<std::pair<ImageFormat, std::string>>{
             {ImageFormat::Vdi,
              "  dynamic VDI: 64.0 GiB long, holding only the data written into it."},
             {ImageFormat::Qcow2,
              "  qcow2 v3: 64.0 GiB long, holding only the data written into it."},
             {ImageFormat::Vmdk,
              "  monolithicSparse: 64.0 GiB long, holding only the data written into it."},
             {ImageFormat::Parallels,
              "  Parallels bundle: a folder holding DiskDescriptor.xml and the disk."}}) {
        sparse.format = format;
        EXPECT_EQ(creation_report(sparse), std::vector<std::string>{line});
    }
}

TEST(IncompleteImageNotice, PrintsOnlyWhileArmed) {
    IncompleteImageNotice notice;
    EXPECT_TRUE(notice.lines().empty());
    notice.arm("D:\\images\\web01.qcow2.partial");
    EXPECT_EQ(notice.lines().front(), "D:\\images\\web01.qcow2.partial is incomplete.");
    notice.disarm();
    EXPECT_FALSE(notice.armed());
    EXPECT_EQ(finish_failed_lines(Error{0x80070070, "There is not enough space on the disk."}),
              (std::vector<std::string>{
                  "error: the image data was written but its index could not be: There is not "
                  "enough space on the disk. (0x80070070)",
                  "The file is not usable. Do not rely on it."}));
}

}  // namespace
}  // namespace kd
