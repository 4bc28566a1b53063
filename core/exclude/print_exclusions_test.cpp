#include "core/exclude/print_exclusions.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(PrintExclusions, TiersItemsFailuresAndTheZeroedTotal) {
    CopyPlan plan;
    plan.regions.push_back(live_region(0, 1 << 20, "partition table"));
    Region c = live_region(1 << 20, 64 << 20, "C:\\ (snapshot)");
    c.zero_ranges = {{0, 3 << 20}, {8 << 20, 9 << 20}};
    plan.regions.push_back(c);
    ExclusionReport report;
    report.items = {{"pagefile.sys on C:\\", 3 << 20, ExclusionTier::System},
                    {"hiberfil.sys on C:\\", 1 << 20, ExclusionTier::System},
                    {"System Volume Information\\ (2 files) on C:\\", 12288, ExclusionTier::Shadow}};
    report.failures = {"could not enable backup privilege: 0x80070514"};
    std::vector<std::string> lines;
    AuditRecord record;
    print_exclusions(default_exclusions(), report, plan,
                     [&](std::string_view l) { lines.emplace_back(l); }, record);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Exclusions: system, shadow",
                         "  system      4.0 MiB",
                         "  shadow     12.0 KiB",
                         "       3.0 MiB  pagefile.sys on C:\\",
                         "       1.0 MiB  hiberfil.sys on C:\\",
                         "      12.0 KiB  System Volume Information\\ (2 files) on C:\\",
                         "  could not be excluded: could not enable backup privilege: 0x80070514",
                         "  4.0 MiB will be written as zeros rather than copied.",
                     }));
    const std::string json = to_json(record);
    EXPECT_NE(json.find("\"exclude_tiers\": \"system, shadow\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"excluded_bytes\": 4194304"), std::string::npos) << json;
    EXPECT_NE(json.find("\"path\": \"hiberfil.sys on C:\\\\\""), std::string::npos) << json;
}

TEST(PrintExclusions, NothingFoundSaysOnlyTheSet) {
    CopyPlan plan;
    plan.regions.push_back(live_region(0, 1 << 20, "partition table"));
    std::vector<std::string> lines;
    AuditRecord record;
    print_exclusions(ExclusionSet{}, {}, plan, [&](std::string_view l) { lines.emplace_back(l); },
                     record);
    EXPECT_EQ(lines, (std::vector<std::string>{"Exclusions: none"}));
}

}  // namespace
}  // namespace kd
