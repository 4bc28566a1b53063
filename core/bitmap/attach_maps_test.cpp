#include "core/bitmap/attach_maps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/bitmap/byte_ranges.h"
#include "core/bitmap/volume_bitmap.h"
#include "tests/support/scripted_volume_host.h"

namespace kd {
namespace {

using test::ScriptedFile;
using test::ScriptedVolumeHost;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

Region snapshot_region(std::uint64_t length) {
    Region r = live_region(1 * MiB, length, "C:\\ (snapshot)");
    r.snapshot = RegionSnapshot{ScriptedVolumeHost::device, 0};
    return r;
}

CopyPlan plan_of(Region r) {
    CopyPlan plan;
    plan.regions.push_back(live_region(0, r.offset, "partition table"));
    plan.source_size = r.end();
    plan.regions.push_back(std::move(r));
    return plan;
}

class AttachMapsTest : public ::testing::Test {
  protected:
    // 4 KiB clusters, 256 of them: a 1 MiB volume.
    sys::ScopedHost scope_{std::make_unique<ScriptedVolumeHost>(512, 8, 256)};
    ScriptedVolumeHost& host() { return static_cast<ScriptedVolumeHost&>(scope_.get()); }

    std::vector<std::string> attach(CopyPlan& plan, ExclusionSet set = {},
                                    std::uint64_t gap = 0) {
        return attach_maps(plan, set, gap, report);
    }
    ExclusionReport report;
};

TEST_F(AttachMapsTest, UsedClustersBecomeRangesAndEverythingPastTheBitmapCountsAsUsed) {
    host().set_used(0, 16);
    host().set_used(100, 3);
    host().set_used(255, 1);
    // The volume runs 1,000 bytes past its last whole cluster (256 clusters = 1 MiB).
    CopyPlan plan = plan_of(snapshot_region(1 * MiB + 1000));
    EXPECT_TRUE(attach(plan).empty());
    const Region& r = plan.regions[1];
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.map->verify_ranges,
              (std::vector<ByteRange>{{0, 64 * KiB}, {400 * KiB, 412 * KiB},
                                      {1020 * KiB, 1 * MiB + 1000}}));
    EXPECT_EQ(r.map->copy_ranges, r.map->verify_ranges);
    EXPECT_FALSE(plan.regions[0].map) << "regions read live get no map";
}

TEST_F(AttachMapsTest, ABitmapReadInSeveralAnswersJoinsAcrossTheirBoundaries) {
    host().set_used(0, 3);
    host().set_used(60, 80);  // crosses the 64-cluster answers below
    host().set_used(200, 56);
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    DeviceHandle volume = *open_device(ScriptedVolumeHost::device, sys::GENERIC_READ, 0);
    // 16 header bytes and 8 bytes of bits: 64 clusters per answer.
    auto used = read_used_ranges(volume, 1 * MiB, 24);
    ASSERT_TRUE(used) << used.error().message;
    EXPECT_EQ(used->cluster_size, 4096u);
    EXPECT_EQ(used->ranges, (std::vector<ByteRange>{{0, 12 * KiB},
                                                    {240 * KiB, 560 * KiB},
                                                    {800 * KiB, 1 * MiB}}));
    EXPECT_EQ(host().bitmap_starts, (std::vector<std::uint64_t>{0, 64, 128, 192}));
}

TEST_F(AttachMapsTest, SmallGapsAreBridgedForCopyingButNotVerified) {
    host().set_used(0, 1);
    host().set_used(3, 1);   // 8 KiB after the first: bridged by a 16 KiB merge gap
    host().set_used(20, 1);  // 64 KiB after: not bridged
    host().set_used(100, 156);
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    attach(plan, {}, 16 * KiB);
    const RegionMap& map = *plan.regions[1].map;
    EXPECT_EQ(map.verify_ranges.size(), 4u);
    EXPECT_EQ(map.copy_ranges, (std::vector<ByteRange>{{0, 16 * KiB},
                                                       {80 * KiB, 84 * KiB},
                                                       {400 * KiB, 1 * MiB}}));
}

TEST_F(AttachMapsTest, ARegionWithoutAUsableBitmapIsCopiedInFullWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(ScriptedVolumeHost&)> spoil;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a FAT32 boot sector", [](ScriptedVolumeHost& h) { std::memcpy(h.boot.data() + 3, "MSDOS5.0", 8); },
         "C:\\ (snapshot): the volume is not NTFS, so it has no volume bitmap"},
        {"128 KiB clusters", [](ScriptedVolumeHost& h) { h.boot[13] = std::byte{0xF8}; },
         "C:\\ (snapshot): the boot sector reports 512 bytes per sector and 248 sectors per "
         "cluster, which cannot be right"},
        {"no bytes per sector", [](ScriptedVolumeHost& h) { h.boot[11] = h.boot[12] = std::byte{0}; },
         "C:\\ (snapshot): the boot sector reports 0 bytes per sector and 8 sectors per "
         "cluster, which cannot be right"},
        {"a refused bitmap", [](ScriptedVolumeHost& h) { h.bitmap_fails_with = win32::ERROR_INVALID_FUNCTION; },
         "C:\\ (snapshot): the volume bitmap could not be read: "},
        {"a device that does not open", [](ScriptedVolumeHost& h) { h.device_fails_with = win32::ERROR_FILE_NOT_FOUND; },
         "C:\\ (snapshot): "},
    };
    for (const Case& c : cases) {
        sys::ScopedHost scope(std::make_unique<ScriptedVolumeHost>(512, 8, 256));
        auto& h = static_cast<ScriptedVolumeHost&>(scope.get());
        c.spoil(h);
        CopyPlan plan = plan_of(snapshot_region(1 * MiB));
        ExclusionReport r;
        const auto failures = attach_maps(plan, default_exclusions(), 0, r);
        ASSERT_EQ(failures.size(), 1u) << c.what;
        EXPECT_TRUE(failures[0].starts_with(c.failure)) << c.what << ": " << failures[0];
        EXPECT_FALSE(plan.regions[1].map) << c.what;
        EXPECT_TRUE(r.items.empty()) << c.what;
    }
    // 64 KiB clusters (0x80 sectors of 512 bytes) are accepted.
    std::vector<std::byte> boot(512);
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    boot[11] = std::byte{0x00};
    boot[12] = std::byte{0x02};
    boot[13] = std::byte{0x80};
    EXPECT_EQ(ntfs_cluster_size(boot).value_or(0), 64 * KiB);
}

TEST_F(AttachMapsTest, ExcludedFilesAreZeroedAndLeftOutOfVerification) {
    host().set_used(0, 256);
    // pagefile.sys in two fragments with a hole between; hiberfil.sys is absent.
    host().files["pagefile.sys"] = {{{4, 10}, {6, -1}, {8, 200}}};
    host().files["swapfile.sys"] = {};  // data inside its file record: no clusters
    host().folders["System Volume Information"] = {{"tracking.log", "SPP"}};
    host().folders["System Volume Information\\SPP"] = {{"snap.dat"}};
    host().files["System Volume Information\\tracking.log"] = {{{1, 50}}};
    host().files["System Volume Information\\SPP\\snap.dat"] = {{{2, 60}}};
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    EXPECT_TRUE(attach(plan, default_exclusions()).empty());

    const Region& r = plan.regions[1];
    EXPECT_EQ(r.zero_ranges, (std::vector<ByteRange>{{40 * KiB, 56 * KiB},
                                                     {200 * KiB, 204 * KiB},
                                                     {240 * KiB, 248 * KiB},
                                                     {800 * KiB, 808 * KiB}}));
    EXPECT_EQ(r.map->verify_ranges, subtract_ranges({{0, 1 * MiB}}, r.zero_ranges));
    ASSERT_EQ(report.items.size(), 2u);
    EXPECT_EQ(report.items[0].label, "pagefile.sys on C:\\");
    EXPECT_EQ(report.items[0].bytes, 24 * KiB);
    EXPECT_EQ(report.items[0].tier, ExclusionTier::System);
    EXPECT_EQ(report.items[1].label, "System Volume Information\\ (2 files) on C:\\");
    EXPECT_EQ(report.items[1].bytes, 12 * KiB);
    EXPECT_EQ(report.items[1].tier, ExclusionTier::Shadow);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(host().privileges, (std::vector<std::string>{"SeBackupPrivilege"}));
}

TEST_F(AttachMapsTest, FilesWithMoreExtentsThanOneAnswerHoldAreReadInSeveralCalls) {
    host().set_used(0, 256);
    ScriptedFile f;
    for (std::int64_t i = 0; i < 600; ++i)
        f.extents.push_back({i + 1, (i % 2 == 0) ? i / 2 : -1});  // every other cluster a hole
    host().files["hiberfil.sys"] = f;
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    attach(plan, default_exclusions());
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].bytes, 300 * 4 * KiB);
    // Clusters 0 to 299: those past the volume's end have nothing to zero.
    EXPECT_EQ(plan.regions[1].zero_ranges, (std::vector<ByteRange>{{0, 1 * MiB}}));
    EXPECT_TRUE(plan.regions[1].map->verify_ranges.empty());
}

TEST_F(AttachMapsTest, WalksStopAtReparsePointsAndDepthAndReportWhatTheyCouldNotRead) {
    host().set_used(0, 256);
    ExclusionSet cache;
    cache.add(ExclusionTier::Cache);
    host().folders["Windows"] = {{"Temp"}};
    host().folders["Windows\\Temp"] = {{"a.tmp", "link", "locked", "unlisted", "deep"}};
    host().files["Windows\\Temp\\a.tmp"] = {{{1, 10}}};
    host().folders["Windows\\Temp\\link"] = {{"far.tmp"}, sys::FILE_ATTRIBUTE_DIRECTORY |
                                                              sys::FILE_ATTRIBUTE_REPARSE_POINT};
    host().files["Windows\\Temp\\link\\far.tmp"] = {{{1, 11}}};
    host().folders["Windows\\Temp\\locked"] = {{}, sys::FILE_ATTRIBUTE_DIRECTORY,
                                               win32::ERROR_ACCESS_DENIED};
    host().folders["Windows\\Temp\\unlisted"] = {{}, sys::FILE_ATTRIBUTE_DIRECTORY, std::nullopt,
                                                 win32::ERROR_IO_DEVICE};
    // A chain of 30 folders, one file in each: levels 0 to 24 below Windows\Temp are walked.
    std::string path = "Windows\\Temp\\deep";
    for (int level = 1; level <= 30; ++level) {
        host().folders[path] = {{"f", "deep"}};
        host().files[path + "\\f"] = {{{1, 100 + level}}};
        path += "\\deep";
    }
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    attach(plan, cache);
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].label, "Windows\\Temp\\ (25 files) on C:\\");
    EXPECT_EQ(report.items[0].tier, ExclusionTier::Cache);
    ASSERT_EQ(report.failures.size(), 2u);
    const std::string base = std::string(ScriptedVolumeHost::device) + "\\Windows\\Temp\\";
    EXPECT_TRUE(report.failures[0].starts_with(base + "locked: cannot open: ")) << report.failures[0];
    EXPECT_TRUE(report.failures[1].starts_with(base + "unlisted: cannot list: ")) << report.failures[1];
    for (const std::string& opened : host().opened)
        EXPECT_EQ(opened.find("far.tmp"), std::string::npos) << "followed the link: " << opened;
}

TEST_F(AttachMapsTest, AFileThatCannotBeMappedStaysCopiedAndSaysWhy) {
    host().set_used(0, 256);
    host().privilege_fails_with = win32::ERROR_NOT_ALL_ASSIGNED;
    host().files["pagefile.sys"] = {{{4, 10}}, win32::ERROR_SHARING_VIOLATION};
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    attach(plan, default_exclusions());
    ASSERT_EQ(report.failures.size(), 2u);
    EXPECT_TRUE(report.failures[0].starts_with("could not enable backup privilege: "));
    EXPECT_TRUE(report.failures[0].ends_with("0x80070514")) << report.failures[0];
    EXPECT_TRUE(report.failures[1].starts_with(std::string(ScriptedVolumeHost::device) +
                                               "\\pagefile.sys: "));
    EXPECT_TRUE(plan.regions[1].zero_ranges.empty());
    EXPECT_EQ(plan.regions[1].map->verify_ranges, (std::vector<ByteRange>{{0, 1 * MiB}}));
}

TEST_F(AttachMapsTest, NoExclusionsAsksForNoPrivilegeAndOpensNoFile) {
    host().set_used(0, 256);
    CopyPlan plan = plan_of(snapshot_region(1 * MiB));
    attach(plan, ExclusionSet{});
    EXPECT_TRUE(host().privileges.empty());
    EXPECT_EQ(host().opened, (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace kd
