// The executable end to end: statuses and exact texts of start-up, dispatch and the crash report.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

using test::run_program_captured;

// Runs the program with chosen arguments and checks its exit status, standard output and standard
// error. A test that needs a particular machine writes a JSON description into a temporary folder
// and passes its path in KORVADISK_HOST; Machine does this for valid descriptions, while the tests
// of broken descriptions and missing folders write theirs by hand. The two strings below are regex
// text, joined in front of a command's expected output. Where regex_match is used the pattern must
// cover the whole text, so an extra line fails the test too.
const std::string banner_line = R"(Korvadisk v0\.99\.4\.153-g[0-9a-f]{7}(   build \d{4}-\d\d-\d\d \d\d:\d\d UTC)?\n)";
const std::string beta_line = "BETA - writes to disks. Use only on disks whose contents are expendable.\n";

// A machine description in its own folder; the executable "lies" in that folder too.
struct Machine {
    test::TempFolder dir;
    std::string file;
    // fields is raw JSON members without the outer braces. Passing "elevated": false gives
    // {"executable_path": "Korvadisk", "elevated": false}; an empty string adds no comma, which
    // would make the JSON malformed.
    explicit Machine(const std::string& fields) {
        file = (dir / "host.json").string();
        // The path is relative and resolves against the description's folder, which is why the
        // tests below find the debug trace and the crash file in dir.
        std::string body = R"({"executable_path": "Korvadisk")";
        if (!fields.empty()) body += ", " + fields;
        test::write_file_text(file, body + "}");
    }
    // Only the path travels to the program, so the Machine has to stay alive until the run has
    // ended.
    std::map<std::string, std::string> env() const { return {{"KORVADISK_HOST", file}}; }
};

TEST(Startup, HelpVersionAndRejectionsRunNothingElse) {
    auto version = run_program_captured({"--version"});
    EXPECT_EQ(version.status, 0);
    // A whole match on one line proves that neither the banner nor the beta notice comes with
    // --version.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("Korvadisk 0\\.99\\.4\\.153-g[0-9a-f]{7}\n")))
        << version.out;

    auto help = run_program_captured({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("BETA"), std::string::npos);

    // The clone lacks its --to. Bad arguments give status 2 and speak on standard error only,
    // before any banner is printed.
    auto rejected = run_program_captured({"clone", "--from", "disk:1"});
    EXPECT_EQ(rejected.status, 2);
    EXPECT_EQ(rejected.out, "");
    EXPECT_NE(rejected.err.find("--to"), std::string::npos);
}

TEST(Startup, BrowseIsDispatchedAfterTheElevationCheck) {
    // A machine with no other host on its network.
    Machine m("");
    auto run = run_program_captured({"browse", "\\\\nas\\"}, m.env());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex(banner_line + beta_line +
                            "\nHost  nas\n\nerror: could not list shares on nas: Windows error 53\n"
                            "\nIf this is a workgroup host, store a credential for it first:\n"
                            "    cmdkey /add:nas /user:<name> /pass\n")))
        << run.out;
}

TEST(Startup, InteractiveWithoutDisksMakesNoChanges) {
    Machine m("");
    // No arguments means the interactive mode. With no disks described it has nothing to offer and
    // ends as a success.
    auto run = run_program_captured({}, m.env());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(banner_line + beta_line + "\nNo changes were made\\.\n")))
        << run.out;
}

TEST(Startup, ElevationRefusals) {
    Machine not_elevated(R"("elevated": false)");
    // Refusals for lack of elevation have their own status, 4, and go to standard output below the
    // banner, unlike rejected arguments.
    auto run = run_program_captured({"list"}, not_elevated.env());
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex(banner_line + beta_line +
                            "\nerror: Korvadisk must be run as Administrator\\.\n"
                            "Right-click the exe and choose 'Run as administrator', or start it\n"
                            "from an elevated prompt\\.\n")))
        << run.out;

    // The field takes true, false or this string. The third state stands for a failed query, and
    // it must refuse just as a plain false does.
    Machine unknown(R"("elevated": "unknown")");
    run = run_program_captured({}, unknown.env());
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex(banner_line + beta_line +
                            "\nerror: could not determine whether this process is elevated: Access is "
                            "denied\\. \\(0x80070005\\)\n"
                            "Refusing to continue: an unknown privilege level is not treated as elevated\\.\n")))
        << run.out;
}

TEST(Startup, BadMachineDescriptionsStopBeforeAnythingElse) {
    test::TempFolder dir;
    // Each pair is a file body and the reason that ends the error message. A misspelt field name
    // is an error rather than ignored, so a typo cannot silently leave a default in force.
    const std::pair<std::string, std::string> cases[] = {
        {"{", "it is not well-formed JSON"},
        {"[]", "the top level must be an object"},
        {R"({"elevatd": true})", "unknown field \"elevatd\""},
        {R"({"elevated": "yes"})", "\"elevated\" must be true, false or \"unknown\""},
        {R"({"inject_fault": "disk"})", "\"inject_fault\" must be \"main\" or \"thread\""},
    };
    for (const auto& [body, why] : cases) {
        const auto file = dir / "bad.json";
        test::write_file_text(file, body);
        auto run = run_program_captured({"list"}, {{"KORVADISK_HOST", file.string()}});
        EXPECT_EQ(run.status, 1) << body;
        // Empty output shows that the description is checked before the banner is printed.
        EXPECT_EQ(run.out, "") << body;
        EXPECT_EQ(run.err, "error: the machine description " + file.string() + " is not valid: " + why + "\n");
    }
    // Even --version, which needs no machine, fails here: once the variable is set, the file is
    // read before the arguments are acted on.
    auto missing = run_program_captured({"--version"}, {{"KORVADISK_HOST", (dir / "none.json").string()}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: the machine description " + (dir / "none.json").string() +
                               " could not be read\n");
}

TEST(Startup, DebugTraceFromFlagOrEnvironment) {
    Machine m("");
    auto run = run_program_captured({"list", "--debug-log"}, m.env());
    std::smatch match;
    // The caret ties the trace line to the very start of the output, ahead of the banner. This is
    // an ASSERT because match[1], the path of the trace file, is used below.
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex("^Debug trace: (.*debug\\.\\d{8}-\\d{9}Z-\\d+\\.log)\n")))
        << run.out;
    EXPECT_EQ(std::filesystem::path(match[1].str()).parent_path(), m.dir.path());
    EXPECT_NE(test::read_file_text(match[1].str()).find("  Korvadisk 0.99.4 build "), std::string::npos);

    auto env = m.env();
    env["DEBUG_LOG"] = "1";
    run = run_program_captured({"list"}, env);
    EXPECT_TRUE(run.out.starts_with("Debug trace: ")) << run.out;
}

TEST(Startup, TraceThatCannotStartIsAWarning) {
    test::TempFolder dir;
    const auto file = dir / "host.json";
    // The folder "missing" is never created, so the trace file has nowhere to go.
    test::write_file_text(file, R"({"executable_path": "missing/Korvadisk"})");
    auto run = run_program_captured({"--debug-log", "list"}, {{"KORVADISK_HOST", file.string()}});
    // The status comes from list finding no disks, not from the trace: the warning is printed and
    // the command still runs.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with(
        "warning: the debug trace could not be started: The system cannot find the path specified. "
        "(0x80070003)\nKorvadisk v"))
        << run.out;
    EXPECT_NE(run.out.find("error: no physical disks could be opened."), std::string::npos);
}

TEST(Startup, CrashReportFromMainOrWorkerThread) {
    for (const std::string where : {"main", "thread"}) {
        // The raw string leaves the value's quote open and the last piece closes it, giving
        // "inject_fault": "main" or "thread".
        Machine m(R"("inject_fault": ")" + where + "\"");
        auto run = run_program_captured({"list"}, m.env());
        EXPECT_EQ(run.status, 101) << where;
        const auto crash_file = m.dir / "Korvadisk-crash.txt";
        // The escape sequences reset the scroll region, show the cursor and clear the text
        // attributes, so a crash in the middle of a screen leaves a usable terminal before the
        // message appears.
        EXPECT_NE(run.out.find("\x1b[r\x1b[?25h\x1b[0m\r\n\nKorvadisk stopped unexpectedly. This is a bug - "
                               "please report it.\nThe details above were also written to " +
                               crash_file.string() + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
        const std::string report = test::read_file_text(crash_file);
        // The file holds exactly two lines, the build and the fault with its source position. The
        // line number is left open so that edits to crash_report.cpp do not break the test.
        EXPECT_TRUE(std::regex_match(report, std::regex("Korvadisk 0\\.99\\.4 \\(build [^)]*\\)\n"
                                                        "cli/startup/crash_report\\.cpp:\\d+: fault injected on (the main|a worker) thread\n")))
            << report;
        EXPECT_NE(run.err.find("hit an internal fault at cli/startup/crash_report.cpp:"), std::string::npos)
            << run.err;
    }
}

TEST(Startup, CrashReportThatCannotBeWritten) {
    test::TempFolder dir;
    const auto file = dir / "host.json";
    test::write_file_text(file, R"({"executable_path": "gone/Korvadisk", "inject_fault": "main"})");
    auto run = run_program_captured({"list"}, {{"KORVADISK_HOST", file.string()}});
    // Failing to save the report must not change the crash status; the output says that no file
    // was written.
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.out.find("The details above could not be written to a file.\n"), std::string::npos);
}

}  // namespace
}  // namespace kd
