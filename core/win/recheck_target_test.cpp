#include <gtest/gtest.h>

#include "core/win/safety_rules.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

// Disk 0 holds the system volume (mounted at "/", where the test binary lies too), disk 1 is a
// removable stick, disk 2 is present but cannot be opened.
TEST(RecheckTarget, JudgesAFreshCardAndFreshVolumes) {
    testing::DescribedMachine machine(R"(
      "system_drive": "/",
      "disks": [{"number": 0, "image": "a.img"},
                {"number": 1, "image": "b.img", "removable": true},
                {"number": 2, "open_error": 5}],
      "volumes": [{"extents": [{"disk": 0, "offset": 0, "length": 32768}], "mount_points": ["/"],
                   "file_system": "NTFS"}])");
    machine.disk("a.img", 512, 64);
    machine.disk("b.img", 512, 64);
    auto host = machine.start();
    const CloneSource source = DiskSource{7, 512 * 64, {512, 512}};

    auto removable = recheck_target(1, source, {});
    ASSERT_TRUE(std::holds_alternative<RecheckRefused>(removable));
    const auto& refused = std::get<RecheckRefused>(removable);
    EXPECT_TRUE(refused.unclearable.empty());
    ASSERT_EQ(refused.uncleared.size(), 1u);
    EXPECT_EQ(refused.uncleared[0].text, "disk:1 is removable media.");

    auto allowed = recheck_target(1, source, {"--allow-removable"});
    ASSERT_TRUE(std::holds_alternative<RecheckPassed>(allowed));
    EXPECT_EQ(std::get<RecheckPassed>(allowed).target.number, 1u);
    EXPECT_TRUE(std::get<RecheckPassed>(allowed).target.removable);
    EXPECT_EQ(std::get<RecheckPassed>(allowed).volumes.size(), 1u);

    auto system = recheck_target(0, source, {"--allow-removable"});
    ASSERT_TRUE(std::holds_alternative<RecheckRefused>(system));
    const auto& hard = std::get<RecheckRefused>(system).unclearable;
    ASSERT_EQ(hard.size(), 2u);
    EXPECT_EQ(hard[0].text,
              "disk:0 hosts the running operating system. Writing to it would destroy the system "
              "this process is running on.");
    EXPECT_EQ(hard[1].text,
              "disk:0 hosts this executable. Writing to it would destroy the program mid-write.");

    auto unopenable = recheck_target(2, source, {});
    ASSERT_TRUE(std::holds_alternative<RecheckOpenFailure>(unopenable));
    EXPECT_EQ(std::get<RecheckOpenFailure>(unopenable).number, 2u);
    EXPECT_EQ(std::get<RecheckOpenFailure>(unopenable).error.code, 0x80070005u);
}

}  // namespace
}  // namespace kd
