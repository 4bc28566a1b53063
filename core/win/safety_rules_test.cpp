#include "core/win/safety_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kd {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

const std::string unknown_tail =
    " could not be determined. An unknown answer is not treated as a safe one.";

DiskIdentity disk(std::uint32_t number, std::uint64_t size = 500 * GiB) {
    DiskIdentity d;
    d.number = number;
    d.bus = BusType::from_windows(11);  // SATA
    d.size_bytes = size;
    return d;
}

VolumeInfo volume(std::string mount, std::uint32_t disk_number) {
    VolumeInfo v;
    v.volume_path = "\\\\?\\Volume{" + mount.substr(0, 1) + "}\\";
    v.mount_points = {std::move(mount)};
    v.extents = {{disk_number, 1 << 20, 100 * GiB}};
    return v;
}

// C: on disk 0 (system and executable), D: on disk 1, E: on disk 2.
const std::vector<VolumeInfo> volumes = {volume("C:\\", 0), volume("D:\\", 1), volume("E:\\", 2)};
const HostDisks hosts{{0}, std::vector<std::uint32_t>{0}};

std::vector<std::string> texts(const std::vector<Objection>& list) {
    std::vector<std::string> out;
    for (const Objection& o : list)
        out.push_back(o.text + (o.flag ? " [" + *o.flag + "]" : ""));
    return out;
}

TEST(SafetyRules, EveryRuleInOrder) {
    using Texts = std::vector<std::string>;
    const DiskSource disk1{1, 100 * GiB, {512, 512}};
    struct Case {
        const char* name;
        CloneSource source;
        DiskIdentity target;
        HostDisks hosts;
        Texts unclearable;
        Texts clearable;
    };
    DiskIdentity usb_vhdx = disk(3);
    usb_vhdx.removable = true;
    usb_vhdx.bus = BusType::from_windows(15);
    DiskIdentity four_kn = disk(2);
    four_kn.logical_sector_bytes = 4096;
    four_kn.physical_sector_bytes = 4096;
    const Case cases[] = {
        {"a plain data disk passes", disk1, disk(2), hosts, {}, {}},
        {"system drive unknown",
         disk1,
         disk(2),
         HostDisks{{}, std::vector<std::uint32_t>{0}},
         {"the disk hosting the running OS" + unknown_tail},
         {}},
        {"executable's disk unknown",
         disk1,
         disk(2),
         HostDisks{{0}, std::nullopt},
         {"the disk hosting this executable" + unknown_tail},
         {}},
        {"executable on another machine",
         disk1,
         disk(2),
         HostDisks{{0}, std::vector<std::uint32_t>{}},
         {},
         {}},
        {"the system disk, which also holds the executable",
         DiskSource{0, 100 * GiB, {512, 512}},
         disk(0),
         hosts,
         {"disk:0 hosts the running operating system. Writing to it would destroy the system "
          "this process is running on.",
          "disk:0 hosts this executable. Writing to it would destroy the program mid-write.",
          "source and target are both disk:0."},
         {}},
        {"the executable's disk only",
         disk1,
         disk(4),
         HostDisks{{0}, std::vector<std::uint32_t>{4}},
         {"disk:4 hosts this executable. Writing to it would destroy the program mid-write."},
         {}},
        {"source and target are one disk",
         DiskSource{2, 100 * GiB, {512, 512}},
         disk(2),
         hosts,
         {"source and target are both disk:2."},
         {}},
        {"image on the target",
         ImageFileSource{"e:\\images\\pc.vhdx", 100 * GiB, {512, 512}},
         disk(2),
         hosts,
         {"the source image e:\\images\\pc.vhdx lives on disk:2, which is the target. Writing "
          "would overwrite the image while it is being read."},
         {}},
        {"image on no volume",
         ImageFileSource{"Q:\\pc.img", 100 * GiB, {512, 512}},
         disk(2),
         hosts,
         {"the disk hosting the source image" + unknown_tail},
         {}},
        {"image on a share is not looked up",
         ImageFileSource{"\\\\nas\\images\\pc.img", 100 * GiB, {512, 512}},
         disk(2),
         hosts,
         {},
         {}},
        {"image on a device path is looked up",
         ImageFileSource{"\\\\?\\GLOBALROOT\\pc.img", 100 * GiB, {512, 512}},
         disk(2),
         hosts,
         {"the disk hosting the source image" + unknown_tail},
         {}},
        {"source size unknown",
         DiskSource{1, 0, {512, 512}},
         disk(2, 0),
         hosts,
         {"the size of the source" + unknown_tail},
         {}},
        {"target size unknown",
         disk1,
         disk(2, 0),
         hosts,
         {"the size of the target disk" + unknown_tail},
         {}},
        {"target one byte short",
         DiskSource{1, 500 * GiB + 1, {512, 512}},
         disk(2),
         hosts,
         {},
         {"the target holds 536870912000 bytes but the source needs 536870912001. Every "
          "partition is written at the offset it had on the source, so how much of the source "
          "is in use does not help: the last partition would end past the end of this disk. "
          "Fitting it would mean shrinking a filesystem and rewriting the partition table, "
          "which this does not do. Use a target at least as large as the source."}},
        {"512e source onto a 4Kn target",
         DiskSource{1, 100 * GiB, {512, 4096}},
         four_kn,
         hosts,
         {},
         {"sector sizes differ: source 512/4096, target 4096/4096. Partition alignment and boot "
          "code may not survive the change. [--allow-sector-change]"}},
        {"a VHDX on a USB stick",
         disk1,
         usb_vhdx,
         hosts,
         {},
         {"disk:3 is removable media. [--allow-removable]",
          "disk:3 is backed by a file on another disk rather than by hardware. "
          "[--allow-file-backed]"}},
    };
    for (const Case& c : cases) {
        const SafetyVerdict v = judge_target(c.source, c.target, volumes, c.hosts);
        EXPECT_EQ(texts(v.unclearable), c.unclearable) << c.name;
        EXPECT_EQ(texts(v.clearable), c.clearable) << c.name;
    }
}

// The system disk seen a second time under another number (multipath without its driver) is the
// system disk: refused by its serial and partition-table identity, which both must match.
TEST(SafetyRules, TheSameDiskSeenTwiceIsRefused) {
    const DiskSource disk1{1, 100 * GiB, {512, 512}};
    DiskIdentity system = disk(0);
    system.serial = "WD-123 ";
    system.table.style = PartitionStyle::Gpt;
    system.table.disk_guid = sys::Guid{0x6A1F3C2E, 0x5B4D, 0x4E8F, {1, 2, 3, 4, 5, 6, 7, 8}};
    DiskIdentity second_path = system;
    second_path.number = 4;
    second_path.serial = " wd-123";
    const auto refused = [&](const DiskIdentity& target) {
        return judge_target(disk1, target, volumes, hosts, {system}).unclearable;
    };
    ASSERT_EQ(refused(second_path).size(), 1u);
    EXPECT_TRUE(refused(second_path)[0].text.starts_with(
        "disk:4 reports the identity of disk:0 (serial  wd-123, GPT (disk GUID"))
        << refused(second_path)[0].text;
    // A clone of the system disk elsewhere shares its GUID but not its serial; another disk of
    // the same model its serial pattern but not its GUID; neither is the same disk.
    DiskIdentity clone = second_path;
    clone.serial = "WD-999";
    EXPECT_TRUE(refused(clone).empty());
    DiskIdentity other_table = second_path;
    other_table.table.disk_guid.data1 = 1;
    EXPECT_TRUE(refused(other_table).empty());

    // The source VHDX attached for reading cannot be the target.
    const ImageFileSource attached{"\\\\nas\\pc.vhdx", 100 * GiB, {512, 512}, 5};
    const auto verdict = judge_target(attached, disk(5), volumes, hosts);
    ASSERT_EQ(verdict.unclearable.size(), 1u);
    EXPECT_EQ(verdict.unclearable[0].text,
              "the source image \\\\nas\\pc.vhdx is attached as disk:5, which is the target. "
              "Writing would overwrite the image while it is being read.");
}

// An image longer than the target disk whose data all lies within the disk (a fixed VHD's
// padding) goes onto it, copied to the disk's size; anything less certain is refused by size.
TEST(SafetyRules, AnImageWhoseEmptyEndDoesNotFitIsCopiedToTheDisksSize) {
    const std::uint64_t image = 100 * GiB + (255ull << 20), target = 100 * GiB;
    struct Case {
        const char* what;
        CloneSource source;
        std::uint64_t copied;
    };
    const Case cases[] = {
        {"data within the disk", ImageFileSource{"F:\\a.vhd", image, {}, std::nullopt, target}, target},
        {"data to the disk's very end",
         ImageFileSource{"F:\\a.vhd", image, {}, std::nullopt, target - 512}, target},
        {"data beyond the disk",
         ImageFileSource{"F:\\a.vhd", image, {}, std::nullopt, target + 4096}, image},
        {"data end unknown", ImageFileSource{"F:\\a.vhd", image, {}}, image},
        {"a disk source", DiskSource{1, image, {}}, image},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copied_size(c.source, target), c.copied) << c.what;
        const SafetyVerdict v = judge_target(c.source, disk(3, target), volumes, hosts);
        const bool refused_by_size = std::ranges::any_of(v.clearable, [](const Objection& o) {
            return o.text.starts_with("the target holds");
        });
        EXPECT_EQ(refused_by_size, c.copied != target) << c.what;
    }
    // A disk at least as large as the image copies it whole.
    EXPECT_EQ(copied_size(ImageFileSource{"F:\\a.vhd", image, {}, std::nullopt, 0}, image), image);
}

TEST(SafetyRules, UnclearedKeepsWhatTheFlagsDoNotClear) {
    const std::vector<Objection> clearable = {
        {"too small", std::nullopt},
        {"sectors", "--allow-sector-change"},
        {"removable", "--allow-removable"},
        {"file-backed", "--allow-file-backed"},
    };
    auto left = [&](std::vector<std::string> flags) { return texts(uncleared(clearable, flags)); };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(left({}),
              (Texts{"too small", "sectors [--allow-sector-change]",
                     "removable [--allow-removable]", "file-backed [--allow-file-backed]"}));
    EXPECT_EQ(left({"--allow-removable", "--allow-file-backed", "--allow-sector-change"}),
              (Texts{"too small"}));
    EXPECT_EQ(left({"--ALLOW-REMOVABLE", "--allow-removabl"}),
              (Texts{"too small", "sectors [--allow-sector-change]",
                     "removable [--allow-removable]", "file-backed [--allow-file-backed]"}));
}

}  // namespace
}  // namespace kd
