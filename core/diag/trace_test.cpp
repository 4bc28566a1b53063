/*
 * Runs the trace on an emulated host whose executable path points into a temporary folder, then
 * reads the written files back. The trace state outlives a single test, so each test calls
 * start_trace to switch to a file of its own.
 */
#include "core/diag/trace.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/emulated/emulated_host.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

std::unique_ptr<sys::Host> host_with_exe_in(const std::filesystem::path& folder) {
    emulated::MachineDescription d = emulated::bare_machine();
    // Only the path is set and no executable is created there; start_trace needs just the folder
    // to exist.
    d.executable_path = folder / "Korvadisk";
    return std::make_unique<emulated::EmulatedHost>(d);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(Trace, FileNameFirstLineAndLineFormat) {
    test::TempFolder dir;
    sys::ScopedHost scope(host_with_exe_in(dir.path()));

    auto path = start_trace();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    const std::string name = std::filesystem::path(*path).filename().string();
    // Eight digits of date, then nine of time down to the millisecond, then the process id.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(debug\.\d{8}-\d{9}Z-\d+\.log)"))) << name;
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir.path());

    trace("copy started");
    const auto lines = lines_of(test::read_file_text(*path));
    ASSERT_EQ(lines.size(), 2u);
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    // No executable file exists there, so the build date is empty.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "  Korvadisk 0\\.99\\.4 build ")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "  copy started"))) << lines[1];
}

TEST(Trace, SecondStartReplacesTheFileAndFailureKeepsTheOld) {
    test::TempFolder dir;
    sys::ScopedHost scope(host_with_exe_in(dir.path()));
    auto first = start_trace();
    ASSERT_TRUE(first.has_value());
    // File names differ only by a millisecond stamp within one process, so without the pause both
    // starts could produce the same name.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto second = start_trace();
    ASSERT_TRUE(second.has_value());
    ASSERT_NE(*first, *second);
    trace("after hand-off");
    EXPECT_EQ(test::read_file_text(*first).find("after hand-off"), std::string::npos);
    EXPECT_NE(test::read_file_text(*second).find("after hand-off"), std::string::npos);

    {
        // This host applies only inside the block. The handle is replaced only after a successful
        // open, so the line traced afterwards must land in the second file.
        sys::ScopedHost missing(host_with_exe_in(dir.path() / "no-such-folder"));
        auto failed = start_trace();
        ASSERT_FALSE(failed.has_value());
        // Win32 error 3, path not found, in its HRESULT form.
        EXPECT_EQ(failed.error().code, 0x80070003u);
    }
    trace("still here");
    EXPECT_NE(test::read_file_text(*second).find("still here"), std::string::npos);
}

TEST(Trace, LinesFromThreadsNeverInterleave) {
    test::TempFolder dir;
    sys::ScopedHost scope(host_with_exe_in(dir.path()));
    auto path = start_trace();
    ASSERT_TRUE(path.has_value());
    // Long lines make a write broken up by another thread easier to catch.
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < 200; ++i)
                trace(fmt::format("t{} {} {}", t, i, payload));
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = lines_of(test::read_file_text(*path));
    // The opening line plus 4 threads times 200 lines.
    ASSERT_EQ(lines.size(), 801u);
    // The ISO stamp is 24 characters long, followed by two spaces.
    const std::regex shape(R"(.{24}  t\d \d+ x{300})");
    // Starts at 1 because the opening line has another shape.
    for (std::size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
}

}  // namespace
}  // namespace kd
