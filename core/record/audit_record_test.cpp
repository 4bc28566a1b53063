/*
 * Checks the exact JSON text of a record and the rules for replacing, copying and moving its
 * entries. The expected strings fix key order, indentation and the missing final line break, so a
 * change of layout in to_json shows up here. The last case runs a disk identity through
 * disk_record to its JSON.
 */
#include "core/record/audit_record.h"

#include <gtest/gtest.h>

#include "core/record/disk_record.h"

namespace kd {
namespace {

TEST(AuditRecord, JsonLayoutNestingAndEmptyContainers) {
    AuditRecord inner;
    inner.put("number", 1);
    inner.put("flag", true);
    AuditRecord r;
    r.put("schema", "korvadisk-audit/1");
    r.put("model", nullptr);
    r.put("off", false);
    // The largest 64-bit value, which must keep all its digits; a detour through a signed or
    // floating-point number would change it.
    r.put("big", std::uint64_t{18446744073709551615u});
    r.put("flags", AuditList{});
    r.put("empty", AuditRecord{});
    r.put("partitions", AuditList{inner, "x"});
    EXPECT_EQ(to_json(r), R"({
  "schema": "korvadisk-audit/1",
  "model": null,
  "off": false,
  "big": 18446744073709551615,
  "flags": [],
  "empty": {},
  "partitions": [
    {
      "number": 1,
      "flag": true
    },
    "x"
  ]
})");
    EXPECT_EQ(to_json(AuditRecord{}), "{}");
}

TEST(AuditRecord, TextEscapes) {
    AuditRecord r;
    // 0x01 and 0x1f have no short escape, and 0x1f is the last character that needs one. The é
    // must come through as it is.
    r.put("t", std::string("q\"b\\t\tn\nr\rbs\bff\f\x01\x1f é"));
    EXPECT_EQ(to_json(r), "{\n  \"t\": \"q\\\"b\\\\t\\tn\\nr\\rbs\\bff\\f\\u0001\\u001f é\"\n}");
}

TEST(AuditRecord, ReplacingAKeyKeepsItsPlace) {
    AuditRecord r;
    record_put(r, "outcome", "failed");
    record_put(r, "detail", "x");
    record_put(r, "outcome", "refused");
    // Ends the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(r.entries().size(), 2u);
    EXPECT_EQ(r.entries()[0].first, "outcome");
    EXPECT_EQ(std::get<std::string>(r.entries()[0].second.v), "refused");

    // Copies are deep, and a moved-from record is an empty one that still takes keys.
    AuditRecord copy = r;
    record_put(copy, "detail", "y");
    EXPECT_EQ(std::get<std::string>(r.find("detail")->v), "x");
    AuditRecord moved = std::move(r);
    record_put(r, "a", 1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(to_json(r), "{\n  \"a\": 1\n}");
    EXPECT_EQ(moved.entries().size(), 2u);
}

TEST(AuditRecord, DiskIdentityRecord) {
    // The model is left unset and must come out as null. The logical sector size is not set
    // either, so the expected 512 is the default of DiskIdentity.
    DiskIdentity d;
    d.number = 2;
    d.serial = "WX41";
    d.bus = BusType::from_windows(11);
    d.removable = true;
    d.size_bytes = 1048576;
    d.physical_sector_bytes = 4096;
    d.table.style = PartitionStyle::Mbr;
    d.table.signature = 0x1A2B3C4D;
    PartitionEntry p;
    p.number = 1;
    p.kind = "NTFS";
    p.offset_bytes = 1024;
    p.length_bytes = 2048;
    d.table.partitions = {p};
    EXPECT_EQ(to_json(disk_record(d)), R"json({
  "selector": "disk:2",
  "index": 2,
  "model": null,
  "serial": "WX41",
  "bus": "SATA",
  "removable": true,
  "size_bytes": 1048576,
  "logical_sector_bytes": 512,
  "physical_sector_bytes": 4096,
  "partition_table": "MBR (signature 1A2B3C4D)",
  "partitions": [
    {
      "number": 1,
      "kind": "NTFS",
      "offset_bytes": 1024,
      "length_bytes": 2048
    }
  ]
})json");
}

}  // namespace
}  // namespace kd
