// Delta Sync end to end: the executable on a machine whose NTFS volume keeps changing between
// its shadow copies, as a running system's does, and the snapshots every run leaves behind
// (none).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/busy_disk.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

// Runs the real executable with `--delta` and checks what repeated snapshot passes do to the
// target. Most of the tests build a BusyMachine from JSON text describing how much is rewritten
// and which step fails, run a clone, and then compare the exit status, the printed text, the JSON
// log and the image bytes. Where snapshots are made, the tests also require that none stays
// behind. The cases cover a sync that converges, one that reaches its pass limit, a refused
// snapshot, an image source and Ctrl+C during a pass.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using test::BusyMachine;

constexpr std::uint64_t MiB = 1 << 20;

// Success means two things here: the passes stop for the right reason, and the image equals the
// disk as it finally stands. Running out of passes is not a failure, so both cases expect status 0
// and a verified, completed log.
TEST(DeltaSync, PassesRunUntilOneRewritesLittleAndTheImageHoldsTheLastSnapshot) {
    const testing::BusyDisk busy = testing::busy_disk();
    ASSERT_GE(busy.run_length, 81 * MiB) << "the fixture's file must be in one long run";
    struct Case {
        std::string label, bytes;
        std::vector<std::string> extra;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        std::size_t passes;
    };
    // The limit is 64 MiB per pass. With 80 MiB (83886080 bytes) and then 1 MiB rewritten, pass 1
    // is above it and pass 2 below, so the sync ends after 2 of the 5 passes allowed. With only
    // the 80 MiB entry, pass 2 must still be above the limit, and the run ends because `--delta 2`
    // is used up.
    const std::vector<Case> cases = {
        {"converging on the second pass",
         "[83886080, 1048576, 0]",
         {"--delta", "5"},
         {"Delta Sync: up to 5 further pass(es).\n"
          "  Each pass creates a new VSS snapshot and copies only the chunks whose\n"
          "  contents differ from the target.\n",
          "  pass 1: ", "  pass 2: ", "  below 64.0 MiB per pass; Delta Sync complete.\n"},
         {"  pass 3: ", "still above"},
         2},
        {"never converging",
         "[83886080]",
         {"--delta", "2"},
         {"  pass 1: ", "  pass 2: ",
          "  still above 64.0 MiB per pass after 2 passes: the source write rate exceeds the "
          "pass rate.\n"},
         {"  pass 3: ", "Delta Sync complete"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BusyMachine machine(BusyMachine::writes_text(busy, c.bytes));
        const auto run = machine.clone(c.extra);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
        for (const std::string& line : c.absent)
            EXPECT_FALSE(contains(run.out, line)) << line << "\n" << run.out;
        const auto log = machine.log();
        EXPECT_EQ(log["outcome"], "completed");
        EXPECT_EQ(log["verified"], true);
        // An assertion rather than an expectation, because the next line indexes the first pass.
        ASSERT_EQ(log["delta_passes"].size(), c.passes);
        EXPECT_GE(log["delta_passes"][0]["rewritten_bytes"].get<std::uint64_t>(), 80 * MiB);
        // The last snapshot was taken after the last change: the image is the disk as it is now.
        EXPECT_TRUE(test::read_native_file(machine.path("d/x.img")) ==
                    test::read_native_file(machine.path("busy.img")));
        // One snapshot serves the first full copy and each pass takes one more, so two passes make
        // three.
        EXPECT_EQ(machine.made(), c.passes + 1);
        EXPECT_TRUE(machine.left_behind().empty());
    }
}

// Losing a later snapshot must not spoil the finished first copy: the run still exits with 0 and
// logs `completed`, with the stop recorded beside an empty list of passes.
TEST(DeltaSync, AFailedSnapshotStopsTheSyncAndTheTargetKeepsThePreviousOne) {
    const testing::BusyDisk busy = testing::busy_disk();
    // Creation fails from the second copy on, so the first full copy succeeds and pass 1 is
    // refused before it can copy anything.
    BusyMachine machine(BusyMachine::writes_text(busy, "[1048576]") +
                        R"(, "shadow_copy": {"return_value": 9, "from_copy": 2})");
    const auto original = test::read_native_file(testing::busy_disk().image);
    const auto run = machine.clone({"--delta", "3"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "  pass 1: ")) << run.out;
    EXPECT_TRUE(contains(run.out, ". Delta Sync stopped; the target reflects the\n"
                                  "  previous snapshot.\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "  pass 2: ")) << run.out;
    const auto log = machine.log();
    EXPECT_EQ(log["outcome"], "completed");
    EXPECT_TRUE(log["delta_stopped"].is_string());
    EXPECT_TRUE(log["delta_passes"].empty());
    // Keys stand in the order the record's form gives: the passes before the stop.
    std::string text;
    // Key order is checked in the raw text, since a parsed object need not keep it. If no `clone.`
    // file is found, the text stays empty, each search gives npos and the strict comparisons fail.
    for (const auto& e : std::filesystem::directory_iterator(machine.path("d/tools")))
        if (e.path().filename().string().starts_with("clone.")) text = test::read_file_text(e.path());
    const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("bytes_written"), at("delta_passes")) << text;
    EXPECT_LT(at("delta_passes"), at("delta_stopped")) << text;
    EXPECT_LT(at("delta_stopped"), at("snapshots_intact")) << text;
    // The disk changed before the refused snapshot; the image holds it as it was before.
    EXPECT_TRUE(test::read_native_file(machine.path("d/x.img")) == original);
    EXPECT_FALSE(test::read_native_file(machine.path("busy.img")) == original);
    EXPECT_TRUE(machine.left_behind().empty());
}

// The option is explained and ignored rather than refused, so the clone of a plain file still ends
// with status 0.
TEST(DeltaSync, DoesNotApplyToAnImageSource) {
    BusyMachine machine("");
    test::write_file_text(machine.path("d/source.img"), std::string(4 << 20, 'x'));
    const auto run = test::run_program_captured(
        {"clone", "--from", machine.path("d/source.img").string(), "--to",
         machine.path("d/y.img").string(), "--delta", "2"},
        {{"KORVADISK_HOST", machine.path("host.json").string()}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Delta Sync does not apply: the source is not a snapshotted "
                                  "physical disk\nand does not change during the copy.\n"))
        << run.out;
}

TEST(DeltaSync, CtrlCDuringAPassEndsTheRunAndDeletesEverySnapshot) {
    const testing::BusyDisk busy = testing::busy_disk();
    // The first copy writes the volume's used clusters; the fault fires on a write well after
    // them, inside the first pass (which rewrites 80 MiB).
    BusyMachine machine(BusyMachine::writes_text(busy, "[83886080]"),
                        R"(, "faults": {"ctrl_c": {"after_transfers": 26, "on": "write"}})");
    const auto run = machine.clone({"--delta", "3"});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Stopped by operator during Delta Sync pass 1 after ")) << run.out;
    EXPECT_TRUE(contains(run.out, "The target holds parts of two snapshots. It is not a consistent "
                                  "copy\nof either and must not be booted.\n"))
        << run.out;
    EXPECT_EQ(machine.log()["outcome"], "cancelled");
    // The first copy's snapshot and that of pass 1: the stop came inside the first pass, before a
    // third was made.
    EXPECT_EQ(machine.made(), 2u);
    EXPECT_TRUE(machine.left_behind().empty());
}

}  // namespace
}  // namespace kd
