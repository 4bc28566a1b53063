#include "cli/render/partition_report.h"

#include <gtest/gtest.h>

#include "cli/render/report_lines.h"

namespace kd {
namespace {

// A GPT without an EFI system partition boots as a BIOS disk would; an empty table says so.
TEST(PartitionReport, EmptyTablesAndGptWithoutEspNeedBios) {
    const std::string bios =
        "  Firmware    BIOS (legacy) - no EFI system partition.\n"
        "              A VM built for this disk needs SeaBIOS on i440fx;\n"
        "              under OVMF it will find nothing to boot.\n";
    PartitionTable mbr;
    mbr.style = PartitionStyle::Mbr;
    mbr.signature = 0xCAFE;

    PartitionTable gpt;
    gpt.style = PartitionStyle::Gpt;
    PartitionEntry data;
    data.number = 3;
    data.kind = "Basic data";
    data.name = "Data";
    data.offset_bytes = 1 << 20;
    data.length_bytes = 512;
    gpt.partitions.push_back(data);

    const std::string rule = report_rule();
    EXPECT_EQ(partition_report(mbr), rule +
                                         "  Table       MBR, signature 0000CAFE\n"
                                         "  No partitions.\n\n" +
                                         bios + rule);
    EXPECT_EQ(partition_report(gpt),
              rule +
                  "  Table       GPT, disk 00000000-0000-0000-0000-000000000000\n"
                  "  3. Basic data at 1.0 MiB for 512 B\n"
                  "     \"Data\"\n\n" +
                  bios + rule);
}

}  // namespace
}  // namespace kd
