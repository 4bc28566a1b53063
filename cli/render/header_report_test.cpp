/*
 * Compares the whole report, rule lines and path included, for two hand-built sets of headers: one
 * with odd values and one with almost nothing set. An exact match also catches a change in spacing
 * or line order.
 */
#include "cli/render/header_report.h"

#include <gtest/gtest.h>

#include "cli/render/report_lines.h"

namespace kd {
namespace {

// Headers the emulated service does not produce: a parent named without a location, unknown
// type codes, and answers missing altogether.
TEST(HeaderReport, UnusualAndMissingAnswers) {
    ImageHeaders differencing;
    differencing.storage_type = 9;
    // This subtype makes the image depend on a parent, while `parent` stays empty, which leads to
    // the "declared, but not reported" line.
    differencing.provider_subtype = 4;
    // 1000 separates the two unit systems: still plain bytes in units of 1024, but 1.0 KB in units
    // of 1000.
    differencing.virtual_size = 1000;
    // One byte over a MiB is lost in the rounded size and shows only in the grouped count.
    differencing.physical_size = 1024 * 1024 + 1;
    differencing.logical_sector_size = 4096;
    differencing.physical_sector_size = 4096;
    differencing.block_size = 0;
    // The last eight bytes are given in decimal and printed in hex, so 9 to 16 become 09 to 10.
    differencing.identifier =
        sys::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

    ImageHeaders silent;
    silent.provider_subtype = 7;

    const std::string rule = report_rule();
    const std::pair<ImageHeaders, std::string> cases[] = {
        {differencing,
         "  Format      unrecognised storage type 9 (differencing)\n"
         "  Virtual     1000 B / 1.0 KB (1,000 bytes)\n"
         "  On disk     1.0 MiB (1,048,577 bytes)\n"
         "  Sectors     4096 logical / 4096 physical\n"
         "  Block       0 B\n"
         "  Identity    01020304-0506-0708-090A-0B0C0D0E0F10\n"
         "\n"
         "  *** NOT SELF-CONTAINED ***\n"
         "  Parent      declared, but not reported\n"
         "  This image holds only the changes since its parent. Copying it\n"
         "  alone yields an unusable disk; the whole chain is required.\n"},
        {silent,
         "  Format      storage type not reported (provider subtype 7)\n"
         "  Virtual     (not reported)\n"
         "  On disk     (not reported)\n"
         "  Sectors     (not reported)\n"
         "  Block       (not reported)\n"
         "  Identity    (not reported)\n"
         "  Parent      none - self-contained\n"},
    };
    for (const auto& [headers, lines] : cases)
        EXPECT_EQ(header_report("C:\\vm\\d.avhdx", headers),
                  rule + "C:\\vm\\d.avhdx\n" + rule + lines);
}

}  // namespace
}  // namespace kd
