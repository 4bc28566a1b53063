#include "cli/commands/hypervisor_handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/described_machine.h"

namespace kd {
namespace {

// The guidance reads the source disk afresh: none for an image source or a disk that cannot be
// read, the items of the disk's own table otherwise (a blank disk boots under BIOS).
TEST(HypervisorHandoff, GuidanceOnlyForASourceDiskThatCanBeRead) {
    testing::DescribedMachine machine(R"(
      "missing_wmi_namespaces": ["root\\CIMV2\\Security\\MicrosoftVolumeEncryption"],
      "disks": [{"number": 1, "image": "blank.img"}, {"number": 2, "open_error": 5}])");
    machine.disk("blank.img", 512, 64);
    auto host = machine.start();
    struct Case {
        std::optional<std::uint32_t> source;
        bool guided;
    };
    for (const Case c : {Case{std::nullopt, false}, Case{2, false}, Case{1, true}}) {
        std::vector<std::string> lines;
        print_guidance(c.source, "C:\\vm\\pc.vdi", ImageFormat::Vdi, false,
                       [&](std::string_view line) { lines.emplace_back(line); });
        if (!c.guided) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], "Before this image will boot on VirtualBox:");
        EXPECT_EQ(lines[3], "  [MUST] Set the firmware to BIOS");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("BitLocker"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace kd
