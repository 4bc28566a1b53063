/*
 * Checks how plans are built and checked, which volumes are chosen for snapshots, and the printed
 * summary of a plan. gpt_disk and gpt_volumes supply a disk and volumes that fit together, and
 * tests alter them where they need another layout. shapes reduces a plan to plain values, so a
 * whole plan is compared with its expected list in one step.
 */
#include "core/region/build_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/region/print_plan.h"

namespace kd {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// The parts of a region that the plan tests compare. The flag defaults to false so that expected
// live regions can leave it out, and it says only that a snapshot is set, not which one.
struct Shape {
    std::uint64_t offset, length;
    std::string description;
    bool snapshot = false;
    friend bool operator==(const Shape&, const Shape&) = default;
};

Region stretch(std::string description, std::uint64_t offset, std::uint64_t length) {
    return live_region(offset, length, std::move(description));
}

std::vector<Shape> shapes(const CopyPlan& plan) {
    std::vector<Shape> out;
    for (const Region& r : plan.regions)
        out.push_back({r.offset, r.length, r.description, r.snapshot.has_value()});
    return out;
}

PartitionEntry partition(std::uint32_t number, std::string kind, std::uint64_t offset,
                         std::uint64_t length) {
    PartitionEntry p;
    p.number = number;
    p.kind = std::move(kind);
    p.offset_bytes = offset;
    p.length_bytes = length;
    return p;
}

VolumeInfo volume(std::string guid, std::vector<std::string> mounts, std::optional<std::string> fs,
                  std::vector<VolumeExtent> extents) {
    VolumeInfo v;
    v.volume_path = std::move(guid);
    v.mount_points = std::move(mounts);
    v.filesystem = std::move(fs);
    v.extents = std::move(extents);
    return v;
}

// A GPT disk of 1000 MiB: EFI (FAT32 volume), reserved (no volume), system (NTFS), recovery
// (NTFS without a mount point), the backup table behind them.
DiskIdentity gpt_disk() {
    DiskIdentity d;
    d.number = 1;
    d.size_bytes = 1000 * mib;
    d.table.style = PartitionStyle::Gpt;
    // The partitions follow each other without a break from 1 MiB to 997 MiB (917 + 80). That
    // leaves 1 MiB before them and 3 MiB behind them.
    d.table.partitions = {partition(1, "EFI system", 1 * mib, 100 * mib),
                          partition(2, "Microsoft reserved", 101 * mib, 16 * mib),
                          partition(3, "Basic data", 117 * mib, 800 * mib),
                          partition(4, "Windows recovery", 917 * mib, 80 * mib)};
    return d;
}

// C: is listed before the EFI volume although it lies behind it, so the expected plan comes out
// only if the regions are sorted. The last volume is on disk 2 and must not show up in a plan for
// disk 1.
std::vector<VolumeInfo> gpt_volumes() {
    return {
        volume(R"(\\?\Volume{c}\)", {"C:\\"}, "NTFS", {{1, 117 * mib, 800 * mib}}),
        volume(R"(\\?\Volume{e}\)", {}, "FAT32", {{1, 1 * mib, 100 * mib}}),
        volume(R"(\\?\Volume{r}\)", {}, "NTFS", {{1, 917 * mib, 80 * mib}}),
        volume(R"(\\?\Volume{other}\)", {"D:\\"}, "NTFS", {{2, 0, 50 * mib}}),
    };
}

TEST(BuildPlan, CoversTheDiskWithVolumeAndGapRegionsInOffsetOrder) {
    DiskIdentity blank = gpt_disk();
    // With no partitions and no volumes, the whole disk is a single gap. It starts at byte 0, so
    // it is described as the partition table.
    blank.table = {};
    DiskIdentity spanned = gpt_disk();
    // The extents are given in reverse order and leave 200 to 600 MiB and 700 to 1000 MiB
    // uncovered. Both gaps start inside partition 3, which spans 117 to 917 MiB, so both take its
    // name, even though the second runs on to the end of the disk.
    const std::vector<VolumeInfo> spanned_volumes = {
        volume(R"(\\?\Volume{s}\)", {}, std::nullopt,
               {{1, 600 * mib, 100 * mib}, {1, 0, 200 * mib}}),
    };
    struct Case {
        const char* name;
        DiskIdentity disk;
        std::vector<VolumeInfo> volumes;
        std::vector<Shape> expected;
    } cases[] = {
        {"gpt",
         gpt_disk(),
         gpt_volumes(),
         {{0, 1 * mib, "partition table"},
          {1 * mib, 100 * mib, "EFI system (FAT32, read live)"},
          {101 * mib, 16 * mib, "Microsoft reserved (no filesystem)"},
          {117 * mib, 800 * mib, "C:\\ (NTFS, read live)"},
          {917 * mib, 80 * mib, "Windows recovery (NTFS, read live)"},
          {997 * mib, 3 * mib, "reserved space"}}},
        {"no volumes", blank, {}, {{0, 1000 * mib, "partition table"}}},
        // Labels fall back to the volume path when no partition starts at an extent; the
        // extents are sorted, and a volume without a file-system name is "(read live)".
        {"spanned",
         spanned,
         spanned_volumes,
         {{0, 200 * mib, R"(\\?\Volume{s}\ (read live))"},
          {200 * mib, 400 * mib, "Basic data (no filesystem)"},
          {600 * mib, 100 * mib, R"(\\?\Volume{s}\ (read live))"},
          {700 * mib, 300 * mib, "Basic data (no filesystem)"}}},
    };
    for (const Case& c : cases) {
        auto plan = build_plan(c.disk, c.volumes);
        // The streamed text is evaluated only on failure, so plan.error() is not called on a plan
        // that was built. Stopping here also protects the dereferences below.
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
        EXPECT_EQ(shapes(*plan), c.expected) << c.name;
        EXPECT_EQ(plan->source_size, c.disk.size_bytes);
    }
}

TEST(BuildPlan, ASnapshotIsUsedForASingleExtentAndItsShortfallIsReadLive) {
    // The first name is in upper case to show that case does not matter. Its 799 MiB are 1 MiB
    // short of the extent, so the live rest starts at 117 + 799 = 916 MiB. The second snapshot was
    // not created, which leaves the recovery volume to be read live.
    const std::vector<PlanSnapshot> snapshots = {
        {R"(\\?\VOLUME{C}\)", true, R"(\\?\GLOBALROOT\Device\Shadow1)", 799 * mib},
        {R"(\\?\Volume{r}\)", false, "", 0},
    };
    auto plan = build_plan(gpt_disk(), gpt_volumes(), snapshots);
    ASSERT_TRUE(plan);
    const std::vector<Shape> expected = {
        {0, 1 * mib, "partition table"},
        {1 * mib, 100 * mib, "EFI system (FAT32, read live)"},
        {101 * mib, 16 * mib, "Microsoft reserved (no filesystem)"},
        {117 * mib, 799 * mib, "C:\\ (snapshot)", true},
        {916 * mib, 1 * mib, "C:\\ (end of volume, read live)"},
        {917 * mib, 80 * mib, "Windows recovery (NTFS, read live)"},
        {997 * mib, 3 * mib, "reserved space"}};
    EXPECT_EQ(shapes(*plan), expected);
    // Index 3 is the C: region, after the table, the EFI volume and the reserved partition. The
    // device path is compared here because shapes drops it.
    EXPECT_EQ(plan->regions[3].snapshot, (RegionSnapshot{R"(\\?\GLOBALROOT\Device\Shadow1)", 0}));
}

TEST(BuildPlan, RefusesAZeroSizeAndOverlappingExtents) {
    DiskIdentity empty = gpt_disk();
    empty.size_bytes = 0;
    // The volumes still have extents on this disk, yet the missing size must be reported first.
    auto no_size = build_plan(empty, gpt_volumes());
    ASSERT_FALSE(no_size);
    EXPECT_EQ(no_size.error().message, "the source disk did not report its size");

    auto volumes = gpt_volumes();
    // This extent covers 900 to 950 MiB, while C: ends at 917 MiB. Sorting puts it right after C:,
    // so the byte reported is its own start, 900 * 1048576 = 943718400.
    volumes.push_back(volume(R"(\\?\Volume{x}\)", {}, "NTFS", {{1, 900 * mib, 50 * mib}}));
    auto overlap = build_plan(gpt_disk(), volumes);
    ASSERT_FALSE(overlap);
    EXPECT_EQ(overlap.error().message,
              "the copy plan writes byte 943718400 twice. Refusing to run: overlapping regions "
              "mean one of them is wrong.");
}

TEST(CheckPlan, RefusesGapsAndAShortCover) {
    CopyPlan plan;
    plan.source_size = 100;
    // The first region ends at 40 and the next starts at 50, so the gap is reported at 40.
    plan.regions = {stretch("", 0, 40), stretch("", 50, 50)};
    EXPECT_EQ(check_plan(plan).error().message,
              "the copy plan leaves a gap at byte 40 of 100. Refusing to run: a gap would leave "
              "part of the old contents on the target.");
    // Nothing follows byte 60, so only the final comparison with the source size can find this
    // gap.
    plan.regions = {stretch("", 0, 60)};
    EXPECT_EQ(check_plan(plan).error().kind, PlanError::Kind::Gap);
    // The second region starts at 50, before the first one ends at 60. That is refused inside the
    // loop, before the end is compared.
    plan.regions = {stretch("", 0, 60), stretch("", 50, 50)};
    EXPECT_EQ(check_plan(plan).error().kind, PlanError::Kind::Overlap);
}

TEST(SnapshotCandidates, OnlyNtfsVolumesOnTheDisk) {
    const auto volumes = gpt_volumes();
    // The EFI volume is on disk 1 but is FAT32, and D: is NTFS but on disk 2. The other two remain
    // in their listed order.
    const auto chosen = snapshot_candidates(1, volumes);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0]->volume_path, R"(\\?\Volume{c}\)");
    EXPECT_EQ(chosen[1]->volume_path, R"(\\?\Volume{r}\)");
    EXPECT_EQ(no_snapshot_volumes_line(3),
              "No NTFS volumes on disk:3; the whole disk is read directly.");
}

TEST(PrintPlan, SaysTheRegionsAndTotals) {
    CopyPlan plan;
    plan.source_size = 100 * mib;
    Region table = stretch("partition table", 0, 1 * mib);
    Region system = stretch("C:\\ (snapshot)", 1 * mib, 99 * mib);
    system.snapshot = RegionSnapshot{"shadow", 0};
    // The first list covers 0 to 10 and 12 to 20 MiB, 18 MiB in all; the second covers 0 to 20 MiB
    // and so includes the 2 MiB between them. With the 1 MiB table, that gives the 21 and 19 MiB
    // expected in the totals, and 100 - 21 = 79 MiB skipped.
    system.map = RegionMap{{{0, 10 * mib}, {12 * mib, 20 * mib}}, {{0, 20 * mib}}};
    plan.regions = {table, system};
    std::vector<std::string> lines;
    const PrintedPlan printed =
        print_plan(plan, [&](std::string_view line) { lines.emplace_back(line); });
    const std::vector<std::string> expected = {
        "",
        "Copy plan",
        "           0 B     1.0 MiB  partition table",
        "       1.0 MiB    99.0 MiB  C:\\ (snapshot)  (20.0 MiB in use)",
        "  99.0 MiB from VSS snapshots, 1.0 MiB read from the live disk.",
        "  79.0 MiB of free space is skipped: 21.0 MiB will be copied.",
        "  2.0 MiB of that is free space bridged to avoid seeking; it is written but not "
        "verified.",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(printed.totals, (PlanTotals{21 * mib, 19 * mib, 99 * mib, 1 * mib, 79 * mib}));
    // A new image does not store the bridged free space.
    lines.clear();
    print_plan(plan, [&](std::string_view line) { lines.emplace_back(line); }, true);
    // Only the closing line is compared, as it is the one that words the bridged space differently
    // for an image.
    EXPECT_EQ(lines.back(),
              "  2.0 MiB of that is free space bridged to avoid seeking; the image does not store "
              "it.");
    EXPECT_EQ(printed.entries[1], (PlanEntry{1 * mib, 99 * mib, "C:\\ (snapshot)", true}));
}

}  // namespace
}  // namespace kd
