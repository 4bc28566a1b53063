#include "cli/commands/finish_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/console/console_flags.h"
#include "cli/console/screen.h"
#include "cli/progress/run_view_state.h"
#include "core/record/clone_log.h"
#include "platform/sys.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

using namespace std::chrono_literals;

TEST(CloneLog, NamedByStartAndProcess) {
    EXPECT_EQ(clone_log_name("2026-03-04T05:06:07.089Z", 1234),
              "clone.20260304-050607089Z-1234.log");
    // Two processes started in the same millisecond.
    EXPECT_NE(clone_log_name("2026-03-04T05:06:07.089Z", 1234),
              clone_log_name("2026-03-04T05:06:07.089Z", 1235));
}

AuditRecord started_record() {
    AuditRecord r;
    r.timestamp_utc = "2026-03-04T05:06:07.089Z";
    record_put(r, "schema", "korvadisk-audit/1");
    record_put(r, "timestamp_utc", r.timestamp_utc);
    return r;
}

TEST(FinishRun, RefusalWritesTheLogIntoANewFolderAndReturnsItsStatus) {
    testing::DescribedMachine machine(R"("executable_path": "tools/sub/Korvadisk.exe")");
    auto host = machine.start();
    AuditRecord r = started_record();
    r.start = RunStart{"2026-03-04 06:06:07", std::chrono::steady_clock::now() - 61s};

    ::testing::internal::CaptureStdout();
    const int status = finish_run(r, "refused", text_list({"a \"quoted\"\tobjection"}), 2);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 2);
    EXPECT_TRUE(out.starts_with("\n  Started   2026-03-04 06:06:07\n  Finished  ")) << out;
    EXPECT_NE(out.find("\n  Took      1m 1s\n\nLog file written to the Korvadisk.exe folder.\n"),
              std::string::npos)
        << out;
    const auto log = machine.folder() / "tools" / "sub" /
                     clone_log_name(r.timestamp_utc, sys::host().process_id());
    const std::string json = test::read_file_text(log);
    EXPECT_TRUE(json.starts_with("{\n  \"schema\": \"korvadisk-audit/1\",\n")) << json;
    EXPECT_NE(
        json.find(
            "  \"outcome\": \"refused\",\n  \"detail\": [\n    \"a \\\"quoted\\\"\\tobjection\"\n  "
            "],\n  \"started_local\": \"2026-03-04 06:06:07\",\n"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("  \"elapsed_seconds\": 61\n}\n"), std::string::npos) << json;
}

TEST(FinishRun, UnwritableLogOnlyWarnsAndNoStartLeavesOutTheTimes) {
    testing::DescribedMachine machine(R"("executable_path": "blocker/Korvadisk.exe")");
    test::write_file_text(machine.folder() / "blocker", "a file where the folder should be");
    auto host = machine.start();
    AuditRecord r = started_record();

    ::testing::internal::CaptureStdout();
    const int status = finish_run(r, "dry-run", std::nullopt, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.starts_with("\nwarning: the log could not be written: ")) << out;
    EXPECT_EQ(out.find("Started"), std::string::npos);
    EXPECT_EQ(r.find("started_local"), nullptr);
    EXPECT_EQ(r.find("detail"), nullptr);
    EXPECT_EQ(std::get<std::string>(r.find("outcome")->v), "dry-run");
}

TEST(FinishRun, FramedViewShowsTheResultRowsAndStatusLine) {
    test::ScopedTestConsole console(80, 25);
    set_vt_available(true);
    screen().begin_run({"HEADER"});
    ASSERT_TRUE(screen().frame_up());
    set_shown_endpoints("disk:1", "D:\\pc.vhdx");
    AuditRecord r = started_record();

    EXPECT_EQ(finish_run(r, "verify-mismatch", "chunk 3 differs", 3), 3);
    const auto rows = console->rows();
    const auto has = [&](std::string_view text) {
        return std::ranges::any_of(rows,
                                   [&](const std::string& row) { return row.contains(text); });
    };
    EXPECT_EQ(screen().frame_state(), FrameState::Failed);
    for (const char* text :
         {"Doing      did not finish", "From       disk:1", "To         D:\\pc.vhdx",
          "Result     verify mismatch", "Time       -",
          "Log        written to the Korvadisk.exe folder", "Did not finish. Press Enter to exit."})
        EXPECT_TRUE(has(text)) << text;
    screen().end_run();
    set_vt_available(false);
}

}  // namespace
}  // namespace kd
