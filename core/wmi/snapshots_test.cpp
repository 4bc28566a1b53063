// Snapshots through WMI against the emulated machine's provider: creation with its per-volume
// failures, the device probe, the check after a copy and the deletion when a set is dropped.
#include "core/wmi/snapshots.h"

#include <gtest/gtest.h>

#include "platform/emulated/emulated_wmi.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

// Disk 0: 128 sectors. A: NTFS, 16 KiB; B: FAT32; C: refused with 2; D: ExecMethod fails;
// E: no device; F: vanishes after its first query; G: its last KiB does not read.
const char* machine = R"("disks": [{"number": 0, "image": "d0.img"}],
  "volumes": [
    {"guid": "00000000-0000-0000-0000-00000000000a", "file_system": "NTFS",
     "extents": [{"disk": 0, "offset": 4096, "length": 16384}]},
    {"guid": "00000000-0000-0000-0000-00000000000b", "file_system": "FAT32",
     "extents": [{"disk": 0, "offset": 20480, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000c", "file_system": "NTFS",
     "shadow_copy": {"return_value": 2}, "extents": [{"disk": 0, "offset": 24576, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000d", "file_system": "NTFS",
     "shadow_copy": {"exec_error": 2147749889}, "extents": [{"disk": 0, "offset": 28672, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000e", "file_system": "NTFS",
     "shadow_copy": {"no_device": true}, "extents": [{"disk": 0, "offset": 32768, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000f", "file_system": "NTFS",
     "shadow_copy": {"vanishes_after_queries": 1}, "extents": [{"disk": 0, "offset": 36864, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-000000000010", "file_system": "NTFS",
     "shadow_copy": {"unreadable_tail": 1024}, "extents": [{"disk": 0, "offset": 40960, "length": 16384}]}
  ])";

std::string volume(const char* last) {
    return std::string(R"(\\?\Volume{00000000-0000-0000-0000-0000000000)") + last + "}\\";
}

struct Machine {
    Machine() : described(machine) {
        described.disk("d0.img", 512, 128);
        host = described.start();
    }
    std::size_t shadow_copies_left() {
        auto session = WmiSession::connect("root\\CIMV2");
        auto all = query(*session, "SELECT ID FROM Win32_ShadowCopy");
        return all ? all->size() : 999;
    }
    testing::DescribedMachine described;
    std::unique_ptr<sys::ScopedHost> host;
};

TEST(Snapshots, EachVolumeIsSnapshottedOrFailsOnItsOwnAndDroppingTheSetDeletesThem) {
    Machine m;
    {
        auto set = create_snapshots(
            {volume("0a"), volume("0b"), volume("0c"), volume("0d"), volume("0e"), volume("10")});
        ASSERT_TRUE(set.has_value()) << set.error().message();
        ASSERT_EQ(set->snapshots().size(), 2u);
        const Snapshot& a = set->snapshots()[0];
        EXPECT_EQ(a.volume, volume("0a"));
        EXPECT_EQ(a.device_object, R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)");
        EXPECT_EQ(a.shadow_id.front(), '{');
        EXPECT_EQ(a.readable_end, 16384u);
        // The probe steps down past the unreadable last KiB.
        EXPECT_EQ(set->snapshots()[1].volume, volume("10"));
        EXPECT_EQ(set->snapshots()[1].readable_end, 12288u);

        std::vector<std::string> messages;
        for (const SnapshotError& e : set->failures())
            messages.push_back(e.message());
        EXPECT_EQ(messages,
                  (std::vector<std::string>{
                      volume("0b") +
                          " could not be snapshotted (error 4: the volume is not supported). "
                          "Shadow copies need NTFS. FAT32 and ReFS volumes are copied directly "
                          "instead, which is fine for the small static partitions where that "
                          "happens.",
                      volume("0c") + " could not be snapshotted (error 2: invalid argument). ",
                      "the Volume Shadow Copy service could not be reached: "
                      "Win32_ShadowCopy.Create failed: HRESULT 0x80041001",
                      "a snapshot of " + volume("0e") +
                          " was created but Windows did not report a device for it, so there is "
                          "nothing to read from",
                  }));
        // The one without a device was deleted at once: nothing to read from, nothing kept.
        EXPECT_EQ(m.shadow_copies_left(), 2u);
    }
    EXPECT_EQ(m.shadow_copies_left(), 0u);
}

TEST(Snapshots, ReturnCodesReadAsTheirTextsAndHints) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {1,
         "(error 1: access denied). This needs Administrator rights and a running Volume "
         "Shadow Copy service."},
        {3, "(error 3: the volume was not found). "},
        {4,
         "(error 4: the volume is not supported). Shadow copies need NTFS. FAT32 and ReFS "
         "volumes are copied directly instead, which is fine for the small static partitions "
         "where that happens."},
        {5, "(error 5: the shadow copy context is not supported). "},
        {6,
         "(error 6: there is not enough storage for the shadow copy). Free space on the volume "
         "or enlarge its shadow storage, then try again."},
        {7, "(error 7: the volume is in use). "},
        {8,
         "(error 8: the maximum number of shadow copies has been reached). Delete some "
         "existing shadow copies and try again."},
        {9,
         "(error 9: another shadow copy operation is already in progress). Another backup "
         "is running. Wait for it to finish."},
        {10, "(error 10: a shadow copy provider vetoed the operation). "},
        {11, "(error 11: the shadow copy provider is not registered). "},
        {12, "(error 12: the shadow copy provider failed). "},
        {13, "(error 13: an unknown error). "},
        {14, "(error 14). "},
        {4294967295u, "(error 4294967295). "},
    };
    for (const auto& [code, tail] : cases) {
        const SnapshotError e{SnapshotError::Kind::Refused, "V:\\", code, {}};
        EXPECT_EQ(e.message(), "V:\\ could not be snapshotted " + tail);
    }
}

TEST(Snapshots, AMissingNamespaceFailsTheWholeSet) {
    testing::DescribedMachine described(R"("missing_wmi_namespaces": ["root\\CIMV2"])");
    auto host = described.start();
    auto set = create_snapshots({volume("0a")});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(),
              "the Volume Shadow Copy service could not be reached: the WMI namespace root\\CIMV2 "
              "is unavailable: HRESULT 0x8004100E");
}

TEST(Snapshots, ConfirmationReportsTheVolumesWhoseSnapshotWentAway) {
    Machine m;
    auto set = create_snapshots({volume("0a"), volume("0f")});
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->snapshots().size(), 2u);
    auto lost = confirm_snapshots(*set);
    ASSERT_TRUE(lost.has_value()) << lost.error();
    EXPECT_EQ(*lost, std::vector<std::string>{volume("0f")});
}

// A snapshot device of a given length whose reads all fail, remembering where they were asked.
class ProbedDevice : public sys::Host {
  public:
    explicit ProbedDevice(std::uint64_t length) : length_(length) {}
    std::vector<std::uint64_t> reads;
    std::optional<std::uint64_t> readable_below;

    Result<sys::Handle> create_file(const std::string&, std::uint32_t access, std::uint32_t,
                                    std::uint32_t, std::uint32_t flags) override {
        EXPECT_EQ(access, sys::FILE_GENERIC_READ);
        EXPECT_EQ(flags, 0u);
        return sys::Handle{0x40};
    }
    void close_handle(sys::Handle) override {}
    Result<sys::IoControlReply> device_io_control(sys::Handle, std::uint32_t,
                                                  std::span<const std::byte>,
                                                  std::uint32_t) override {
        std::vector<std::byte> answer(8);
        for (int i = 0; i < 8; ++i)
            answer[i] = static_cast<std::byte>(length_ >> (8 * i));
        return sys::IoControlReply{answer, false};
    }
    Result<std::int64_t> set_file_pointer(sys::Handle, std::int64_t distance,
                                          sys::SeekFrom) override {
        position_ = static_cast<std::uint64_t>(distance);
        return distance;
    }
    Result<std::uint32_t> read_file(sys::Handle, std::span<std::byte> buffer) override {
        reads.push_back(position_);
        if (readable_below && position_ + buffer.size() <= *readable_below)
            return static_cast<std::uint32_t>(buffer.size());
        return fail(win32_error(win32::ERROR_IO_DEVICE));
    }

  private:
    std::uint64_t length_;
    std::uint64_t position_ = 0;
};

TEST(Snapshots, TheProbeStartsAtTheLast4KiBBoundaryAndSearchesTheLastMiB) {
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    {
        auto device = std::make_unique<ProbedDevice>(10 * GiB + 2048);
        ProbedDevice& d = *device;
        sys::ScopedHost scope(std::move(device));
        EXPECT_EQ(readable_end("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1"),
                  std::nullopt);
        ASSERT_EQ(d.reads.size(), 256u);
        EXPECT_EQ(d.reads.front(), 10 * GiB - 4096);
        EXPECT_EQ(d.reads.back(), 10 * GiB - 1024 * 1024);
    }
    {
        auto device = std::make_unique<ProbedDevice>(10 * GiB + 2048);
        device->readable_below = 10 * GiB - 8192;
        sys::ScopedHost scope(std::move(device));
        EXPECT_EQ(readable_end("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1"),
                  10 * GiB - 8192);
    }
    {
        // Whole 4 KiB reads only: a device of 4 KiB is read once, at 0.
        auto device = std::make_unique<ProbedDevice>(4096);
        ProbedDevice& d = *device;
        sys::ScopedHost scope(std::move(device));
        EXPECT_EQ(readable_end("x"), std::nullopt);
        EXPECT_EQ(d.reads, std::vector<std::uint64_t>{0});
    }
}

// A volume on a disk of 4096-byte sectors takes only whole sectors: its snapshot is found
// readable to its end, and one whose device reads nothing is a failed snapshot, never a snapshot
// without an end that the copy would quietly read live.
TEST(Snapshots, A4KnVolumeIsProbedInWholeSectorsAndAnUnreadableOneFails) {
    testing::DescribedMachine described(R"("disks": [{"number": 0, "image": "d4k.img",
        "logical_sector": 4096, "physical_sector": 4096}],
      "volumes": [
        {"guid": "00000000-0000-0000-0000-00000000004a", "file_system": "NTFS",
         "extents": [{"disk": 0, "offset": 65536, "length": 65536}]},
        {"guid": "00000000-0000-0000-0000-00000000004b", "file_system": "NTFS",
         "shadow_copy": {"unreadable_tail": 65536},
         "extents": [{"disk": 0, "offset": 131072, "length": 65536}]}])");
    described.disk("d4k.img", 4096, 64);
    auto host = described.start();
    auto set = create_snapshots({volume("4a"), volume("4b")});
    ASSERT_TRUE(set.has_value()) << set.error().message();
    ASSERT_EQ(set->snapshots().size(), 1u);
    EXPECT_EQ(set->snapshots()[0].readable_end, 65536u);
    ASSERT_EQ(set->failures().size(), 1u);
    EXPECT_EQ(set->failures()[0].kind, SnapshotError::Kind::Unreadable);
    EXPECT_TRUE(set->failures()[0].message().starts_with(
        "a snapshot of " + volume("4b") + " was created but its device"))
        << set->failures()[0].message();
}

}  // namespace
}  // namespace kd
