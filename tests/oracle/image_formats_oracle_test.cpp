// The program's own image formats against qemu-img: what we write is checked, described and
// compared byte for byte with the raw source by qemu-img; what qemu-img writes is read back by our
// readers identical to the raw source; variants we do not read are refused with their messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "tests/support/image_fixture.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

using test::run_tool;

// Builds one disk image in memory, stores it as a raw file and uses it as the reference in both
// directions. Images written through create_image and copy_into are compared with it by qemu-img,
// and images that qemu-img converts from it are detected, opened and read back here. SetUp makes
// the reference anew for each test. A sink has to be finished and then released before another
// tool opens its file; one test leaves out the finish on purpose to show that the result does not
// pass for the disk. The last test checks the exact refusal messages.
constexpr std::uint64_t mib = 1024 * 1024;
// Not a whole number of 64 KiB or 1 MiB units, so every format has a partial last unit.
constexpr std::uint64_t source_size = 20 * mib + 4096 + 512;

// A disk with random and compressible data, holes, and data that crosses unit boundaries.
std::vector<std::byte> test_disk() {
    // The vector starts as zeros, so whatever the fills below leave out is a hole.
    std::vector<std::byte> disk(source_size);
    // The seed is fixed, so every run tests the same bytes. It must not be zero, since a xorshift
    // generator never leaves zero, and it carries on from one fill to the next, so the random
    // areas differ.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto random_fill = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            disk[i] = static_cast<std::byte>(state);
        }
    };
    const auto text_fill = [&](std::uint64_t from, std::uint64_t to) {
        // The text is indexed by disk offset and repeats every 44 bytes, which makes it compress
        // well.
        constexpr std::string_view text = "Korvadisk test sector, nothing to see here. ";
        for (std::uint64_t i = from; i < to; ++i)
            disk[i] = static_cast<std::byte>(text[i % text.size()]);
    };
    random_fill(0, mib);
    // Ends 36 KiB into its second 64 KiB block, so that block is part data and part zeros.
    text_fill(3 * mib, 3 * mib + 100 * 1024);
    // 1000 bytes before the 5 MiB boundary and 3000 after it: a small piece of data that touches
    // two units whether they are 64 KiB or 1 MiB.
    random_fill(5 * mib - 1000, 5 * mib + 3000);
    random_fill(10 * mib, 12 * mib);
    // Follows the random data without a gap, so one run of blocks holds both kinds, and ends 4464
    // bytes into a block.
    text_fill(12 * mib, 12 * mib + 70'000);
    // Starts exactly at 20 MiB and fills the partial last unit, so a writer that drops or rounds
    // the tail is caught.
    random_fill(source_size - 4096 - 512, source_size);
    return disk;
}

// Writes the disk as the copy engine does: 8 MiB chunks, runs of 64 KiB blocks that are not
// all zero.
void copy_into(ImageSink& sink, const std::vector<std::byte>& disk) {
    constexpr std::uint64_t chunk = 8 * mib, block = 64 * 1024;
    for (std::uint64_t c = 0; c < disk.size(); c += chunk) {
        const std::uint64_t end = std::min<std::uint64_t>(c + chunk, disk.size());
        // run is the start of the open run of data blocks, and end means that none is open. No
        // block starts at end, so the two cannot be confused.
        std::uint64_t run = end;
        for (std::uint64_t b = c; b < end; b += block) {
            // The last block of the disk is short: at 20 MiB only 4608 bytes remain.
            const auto piece = std::span(disk).subspan(b, std::min(block, end - b));
            const bool zero =
                std::ranges::all_of(piece, [](std::byte x) { return x == std::byte{0}; });
            if (!zero && run == end) run = b;
            // A zero block closes the run and is itself not written. In the second chunk the run
            // opens at 10 MiB and closes at 12 MiB + 128 KiB, giving one write of 2 MiB + 128 KiB.
            if (zero && run != end) {
                // A failed ASSERT returns from this helper only, which is why it returns void; the
                // calling test goes on.
                ASSERT_TRUE(sink.write_at(run, std::span(disk).subspan(run, b - run)));
                run = end;
            }
        }
        // A run that reaches the end of the chunk is written here, so no write crosses an 8 MiB
        // boundary. The 4608 bytes at the end of the disk take this path.
        if (run != end) {
            ASSERT_TRUE(sink.write_at(run, std::span(disk).subspan(run, end - run)));
        }
    }
}

nlohmann::json json_of(const test::ToolRun& run) {
    // Parsing with exceptions off yields a discarded value for bad text. Turning anything but an
    // object into an empty one lets callers use value() with a default, which would throw
    // otherwise, so bad output shows up as a failed comparison.
    auto json = nlohmann::json::parse(run.output, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

// How qemu-img opens an image: "-f FORMAT PATH", or the options of a fixed VHD whose creator
// qemu does not know (it would size the disk by its CHS geometry otherwise).
// qemu-img sizes a VHD by its footer's geometry when it does not know the creator: ours are
// opened as any reader would open them, with no option to take the footer's size instead.
std::vector<std::string> qemu_image(const std::string& format, const std::string& path) {
    // Naming the format stops qemu-img from guessing it by probing. For the fixed VHD it works out
    // the size on its own, so that case expects the padded size and not source_size.
    return {"-f", format, path};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the reference disk twice: in memory for comparing with our readers, and as a raw file for
// the external tools.
class ImageFormatsOracleTest : public test::ImageFileTest {
  protected:
    void SetUp() override {
        disk_ = test_disk();
        source_ = file("source.raw");
        test::write_native_file(source_, 0, disk_);
    }

    // Reads the image in one call over its full size. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value; after a failed read the caller still gets
    // a buffer of the full size.
    std::vector<std::byte> read_whole(ImageSource& image) {
        std::vector<std::byte> bytes(image.size());
        auto r = image.read_at(0, bytes);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return bytes;
    }

    std::vector<std::byte> disk_;
    std::string source_;
};

TEST_F(ImageFormatsOracleTest, QemuImgChecksAndComparesWhatWeWrite) {
    struct Case {
        ImageFormat format;
        std::string name;
        std::string qemu_path;  // the file qemu-img opens
        std::string qemu_format;
        // What qemu-img should report, which is source_size except for the fixed VHD.
        std::uint64_t virtual_size;
        bool checkable;  // qemu-img check supports the format
        // The default lets the uncompressed rows leave this out.
        bool compressed = false;
    };
    const std::vector<Case> cases = {
        {ImageFormat::VhdFixed, "a.vhd", "a.vhd", "vpc", fixed_vhd_padded_size(source_size), false},
        {ImageFormat::Vmdk, "b.vmdk", "b.vmdk", "vmdk", source_size, true},
        {ImageFormat::VmdkFlat, "c.vmdk", "c.vmdk", "vmdk", source_size, false},
        {ImageFormat::Qcow2, "d.qcow2", "d.qcow2", "qcow2", source_size, true},
        {ImageFormat::Vdi, "e.vdi", "e.vdi", "vdi", source_size, true},
        {ImageFormat::Parallels, "f.hdd", "f.hdd/disk.hds", "parallels", source_size, true},
        {ImageFormat::Raw, "g.img", "g.img", "raw", source_size, false},
        {ImageFormat::Qcow2, "h.qcow2", "h.qcow2", "qcow2", source_size, true, true},
        {ImageFormat::Vmdk, "i.vmdk", "i.vmdk", "vmdk", source_size, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created =
            create_image(c.format, file(c.name), source_size, 512, false, c.compressed);
        ASSERT_TRUE(created) << created.error().message;
        // Confirms that the request for compression was taken up, so the compressed cases cannot
        // pass by quietly testing a plain image.
        EXPECT_EQ(created->compressed, c.compressed);
        copy_into(*created->sink, disk_);
        // The order matters: finish completes the image, then reset releases the sink, and only
        // then do the other tools open the file. The next test shows what leaving out finish does.
        ASSERT_TRUE(created->sink->finish());
        created->sink.reset();

        const std::string image = file(c.qemu_path);
        const auto info = run_tool(
            concat({"qemu-img", "info", "--output=json"}, qemu_image(c.qemu_format, image)));
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(json_of(info).value("format", ""), c.qemu_format);
        EXPECT_EQ(json_of(info).value("virtual-size", std::uint64_t{0}), c.virtual_size);
        if (c.checkable) {
            const auto check =
                run_tool(concat({"qemu-img", "check"}, qemu_image(c.qemu_format, image)));
            // qemu-img check returns a nonzero status for corruption and for leaked clusters, so
            // zero covers both.
            EXPECT_EQ(check.status, 0) << check.output;
            // Some clusters compressed, others (the random data) stored as they are.
            if (c.compressed && c.qemu_format == "qcow2") {
                EXPECT_NE(check.output.find("compressed clusters"), std::string::npos)
                    << check.output;
            }
        }
        // Without its strict mode qemu-img compare accepts images of different size if the surplus
        // of the larger one reads as zeros, so a padded VHD can still match the raw source.
        const auto compare = run_tool(
            {"qemu-img", "compare", "-f", "raw", "-F", c.qemu_format, source_, image});
        EXPECT_EQ(compare.status, 0) << compare.output;
        if (c.compressed) {
            // A second reader, libyal's, reads the same disk.
            if (c.qemu_format == "vmdk") {
                // streamOptimized is the VMDK variant with compressed grains, so its name in the
                // description proves the file declares itself as such.
                EXPECT_NE(info.output.find("streamOptimized"), std::string::npos) << info.output;
            }
            // The result is optional: with no value the second reader gave no verdict and the
            // check is skipped, while a value of false is a real mismatch.
            const auto libyal = test::libyal_read_matches(c.qemu_format, image, source_);
            if (libyal) {
                EXPECT_TRUE(*libyal) << image;
            }
        }
    }
    // The bundle's descriptor is well-formed XML that names the disk and its size in sectors.
    const auto xml = file("f.hdd/DiskDescriptor.xml");
    // Uses the bundle that the Parallels case in the loop left in the folder.
    EXPECT_EQ(run_tool({"xmllint", "--noout", xml}).status, 0);
    const auto sectors =
        run_tool({"xmllint", "--xpath", "string(//Disk_Parameters/Disk_size)", xml});
    // 20976128 bytes divided by 512 are 40969 sectors; the newline is added by xmllint.
    EXPECT_EQ(sectors.output, std::to_string(source_size / 512) + "\n");
    const auto file_name = run_tool({"xmllint", "--xpath", "string(//Image/File)", xml});
    EXPECT_EQ(file_name.output, "disk.hds\n");
}

TEST_F(ImageFormatsOracleTest, ImagesWithoutTheirIndexDoNotOpenAsTheDisk) {
    struct Case {
        ImageFormat format;
        std::string name;
        std::string qemu_path;
        std::string qemu_format;
        bool compressed = false;
    };
    // Raw, fixed VHD and flat VMDK are absent because they store the disk's bytes in plain order
    // with no index to lose: their data could be read correctly even without finish.
    const std::vector<Case> cases = {
        {ImageFormat::Vmdk, "b.vmdk", "b.vmdk", "vmdk"},
        {ImageFormat::Qcow2, "d.qcow2", "d.qcow2", "qcow2"},
        {ImageFormat::Vdi, "e.vdi", "e.vdi", "vdi"},
        {ImageFormat::Parallels, "f.hdd", "f.hdd/disk.hds", "parallels"},
        {ImageFormat::Qcow2, "h.qcow2", "h.qcow2", "qcow2", true},
        {ImageFormat::Vmdk, "i.vmdk", "i.vmdk", "vmdk", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created =
            create_image(c.format, file(c.name), source_size, 512, false, c.compressed);
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ(created->compressed, c.compressed);
        copy_into(*created->sink, disk_);
        created->sink.reset();  // the run ended before finish
        const auto compare = run_tool(
            {"qemu-img", "compare", "-f", "raw", "-F", c.qemu_format, source_, file(c.qemu_path)});
        // Either outcome will do, a file that qemu-img cannot open or one whose contents differ.
        // Only status 0, identical, would be wrong.
        EXPECT_NE(compare.status, 0) << compare.output;
        auto ours = open_image(file(c.name));
        // Our reader may refuse the file or open it. If it opens, its contents must not equal the
        // disk, or an interrupted run could be taken for a complete image.
        if (ours) {
            EXPECT_NE(read_whole(**ours), disk_);
        }
    }
}

TEST_F(ImageFormatsOracleTest, WeReadWhatQemuImgWrites) {
    struct Case {
        std::string name;
        std::vector<std::string> options;  // for qemu-img convert
        ImageFormat detected;
        std::uint64_t size;
    };
    // force_size=on makes qemu-img keep the exact size in the VHD instead of rounding it to a CHS
    // geometry, so this row expects source_size as well. The other rows vary what a reader must
    // cope with: QCOW2 versions and cluster sizes, and sparse against preallocated layouts.
    const std::vector<Case> cases = {
        {"fixed.vhd",
         {"-O", "vpc", "-o", "subformat=fixed,force_size=on"},
         ImageFormat::VhdFixed,
         source_size},
        {"sparse.vmdk",
         {"-O", "vmdk", "-o", "subformat=monolithicSparse"},
         ImageFormat::Vmdk,
         source_size},
        {"flat.vmdk",
         {"-O", "vmdk", "-o", "subformat=monolithicFlat"},
         ImageFormat::VmdkFlat,
         source_size},
        {"dynamic.vdi", {"-O", "vdi"}, ImageFormat::Vdi, source_size},
        {"static.vdi", {"-O", "vdi", "-o", "static=on"}, ImageFormat::Vdi, source_size},
        {"v2.qcow2", {"-O", "qcow2", "-o", "compat=0.10"}, ImageFormat::Qcow2, source_size},
        {"v3.qcow2", {"-O", "qcow2", "-o", "compat=1.1"}, ImageFormat::Qcow2, source_size},
        {"small-clusters.qcow2",
         {"-O", "qcow2", "-o", "cluster_size=4096"},
         ImageFormat::Qcow2,
         source_size},
        {"disk.hds", {"-O", "parallels"}, ImageFormat::Parallels, source_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments come out as qemu-img convert -f raw, the options of the row, the source
        // and the target.
        const auto convert = run_tool(concat(
            concat({"qemu-img", "convert", "-f", "raw"}, c.options), {source_, file(c.name)}));
        ASSERT_EQ(convert.status, 0) << convert.output;
        // Detection is tested apart from opening, so a wrong guess at the format is reported as
        // such and not as a read error.
        auto detected = detect_image_format(file(c.name));
        ASSERT_TRUE(detected) << detected.error().message;
        EXPECT_EQ(detected->format, c.detected);
        auto image = open_detected_image(*detected);
        ASSERT_TRUE(image) << image.error().message;
        // Has to hold before the range check below, which fills a buffer of the reference's size.
        ASSERT_EQ((*image)->size(), c.size);
        EXPECT_TRUE(read_whole(**image) == disk_);

        // Everything that is not zero lies inside the allocated ranges the copy relies on.
        auto ranges = (*image)->allocated_ranges();
        ASSERT_TRUE(ranges);
        // The outer result reports an error, the inner optional whether the reader can name its
        // ranges at all. Without them there is nothing to check.
        if (!ranges->has_value()) continue;
        // Clears every allocated range in a copy of the disk; whatever is left must be zero, or
        // the copy would skip real data. Ranges that also cover zeros pass, as they cost only
        // time.
        std::vector<std::byte> outside = disk_;
        for (const ByteRange& r : **ranges) {
            // An ASSERT, since a range beyond the end would make the fill below write outside the
            // vector.
            ASSERT_LE(r.end, c.size);
            std::fill(outside.begin() + r.start, outside.begin() + r.end, std::byte{0});
        }
        EXPECT_TRUE(std::ranges::all_of(outside, [](std::byte b) { return b == std::byte{0}; }));
    }
    // A Parallels bundle folder opens its disk.hds.
    std::filesystem::create_directory(folder_ / "vm.hdd");
    // Moves the disk.hds made by the last row of the table, so this has to come after the loop.
    std::filesystem::rename(folder_ / "disk.hds", folder_ / "vm.hdd" / "disk.hds");
    auto bundle = open_image(file("vm.hdd"));
    ASSERT_TRUE(bundle) << bundle.error().message;
    EXPECT_TRUE(read_whole(**bundle) == disk_);
}

TEST_F(ImageFormatsOracleTest, RefusesWhatItDoesNotReadWithItsMessage) {
    const auto qemu = [&](std::vector<std::string> args) {
        auto run = run_tool(concat({"qemu-img"}, args));
        // The LUKS key setup times its key derivation and gives up when the busy machine lets
        // it measure no CPU time at all ("Unable to get accurate CPU usage"): asked again.
        for (int again = 0; again < 5 && run.status != 0 &&
                            run.output.find("accurate CPU usage") != std::string::npos;
             ++again)
            run = run_tool(concat({"qemu-img"}, args));
        EXPECT_EQ(run.status, 0) << run.output;
    };
    qemu({"convert", "-f", "raw", "-O", "qcow2", source_, file("base.qcow2")});
    qemu({"create", "-f", "qcow2", "-b", file("base.qcow2"), "-F", "qcow2", file("overlay.qcow2")});
    qemu({"create", "-f", "qcow2", "--object", "secret,id=sec0,data=password", "-o",
          "encrypt.format=luks,encrypt.key-secret=sec0", file("encrypted.qcow2"), "16M"});
    qemu({"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse", source_,
          file("split.vmdk")});
    qemu({"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", source_,
          file("dynamic.vhd")});
    qemu({"convert", "-f", "raw", "-O", "vhdx", source_, file("disk.vhdx")});

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"overlay.qcow2",
         "this QCOW2 has a backing file, so it is not self-contained. Flatten it first with "
         "`qemu-img convert`, which merges the chain into a single image."},
        {"encrypted.qcow2",
         "this QCOW2 is encrypted. Decrypt it with `qemu-img convert` before cloning; this tool "
         "never handles image keys."},
        {"split.vmdk",
         "this descriptor is createType twoGbMaxExtentSparse. Only monolithicFlat and vmfs - a "
         "single flat extent - are read this way."},
        {"dynamic.vhd", file("dynamic.vhd") + " is a VHD, which Windows attaches as a disk rather "
                                              "than this tool parsing it."},
        {"disk.vhdx", file("disk.vhdx") + " is a VHDX, which Windows attaches as a disk rather "
                                          "than this tool parsing it."},
    };
    for (const auto& [name, message] : cases) {
        auto opened = open_image(file(name));
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().message, message) << name;
    }
}

}  // namespace
}  // namespace kd
