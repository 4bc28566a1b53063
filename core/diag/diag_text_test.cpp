/*
 * Pins the exact text of the size, count, clock and path helpers with fixed inputs and expected
 * strings. The helpers called here work on their arguments alone, so the results depend on neither
 * the machine's clock nor its files.
 */
#include <gtest/gtest.h>

#include "core/diag/clock_text.h"
#include "core/diag/exe_info.h"
#include "core/diag/size_text.h"

namespace kd {
namespace {

TEST(SizeText, UnitsOf1024WithOneDecimal) {
    // The rows sit on both sides of each early unit change. The last two run past the end of the
    // unit table: 2^60 stays in PiB as 1024.0, and ~0 becomes 2^64 as a double, which is 16384.0
    // PiB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},  // rounds up in the text but stays below the next unit
        {1048576, "1.0 MiB"},
        {500107862016ull, "465.8 GiB"},
        {1ull << 40, "1.0 TiB"},
        {1ull << 50, "1.0 PiB"},
        {1ull << 60, "1024.0 PiB"},
        {~0ull, "16384.0 PiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(SizeText, UnitsOf1000AndGroupedCounts) {
    const std::pair<std::uint64_t, const char*> decimal[] = {
        {999, "999 B"},
        {1000, "1.0 KB"},
        {999999, "1000.0 KB"},
        {500107862016ull, "500.1 GB"},
        {1000000000000000ull, "1.0 PB"},
    };
    for (const auto& [bytes, text] : decimal)
        EXPECT_EQ(decimal_size_text(bytes), text) << bytes;
    // 999 and 1000 lie on either side of the first comma.
    const std::pair<std::uint64_t, const char*> grouped[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1048576, "1,048,576"},
        {123456789012ull, "123,456,789,012"},
    };
    for (const auto& [count, text] : grouped)
        EXPECT_EQ(grouped_count(count), text) << count;
}

TEST(ClockText, FiletimeToCalendar) {
    // 1601-01-01 00:00:00.000, the Unix epoch, a leap day and a late date.
    struct Case {
        std::int64_t filetime;
        const char* iso;
    };
    // The third row adds 1234567 ticks, which is 123.4567 ms. The expected .123 shows that the
    // part below a millisecond is cut off, not rounded.
    const Case cases[] = {
        {0, "1601-01-01T00:00:00.000Z"},
        {116444736000000000LL, "1970-01-01T00:00:00.000Z"},
        {116444736000000000LL + 951782400LL * 10000000 + 1234567, "2000-02-29T00:00:00.123Z"},
        {116444736000000000LL + 1797169199LL * 10000000, "2026-12-13T13:39:59.000Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utc_iso_stamp(filetime_to_utc(c.filetime)), c.iso);
}

TEST(ClockText, StampsAndMinuteText) {
    // Each field has a different value, so swapped fields would show, and the single digits prove
    // the zero padding.
    sys::SystemTime t;
    t.year = 2026, t.month = 3, t.day = 4, t.hour = 5, t.minute = 6, t.second = 7,
    t.milliseconds = 8;
    EXPECT_EQ(utc_iso_stamp(t), "2026-03-04T05:06:07.008Z");
    EXPECT_EQ(utc_file_stamp(t), "20260304-050607008Z");
    EXPECT_EQ(utc_minute_text(t), "2026-03-04 05:06 UTC");
}

TEST(ExeInfo, ParentFolderAndJoin) {
    // Roots keep their separator, because "C:" or an empty string would not name the root folder.
    // A bare file name has no parent at all.
    EXPECT_EQ(parent_folder("C:\\Tools\\Korvadisk.exe"), std::optional<std::string>("C:\\Tools"));
    EXPECT_EQ(parent_folder("C:\\Korvadisk.exe"), std::optional<std::string>("C:\\"));
    EXPECT_EQ(parent_folder("/opt/kd/Korvadisk"), std::optional<std::string>("/opt/kd"));
    EXPECT_EQ(parent_folder("/Korvadisk"), std::optional<std::string>("/"));
    EXPECT_EQ(parent_folder("Korvadisk.exe"), std::nullopt);
    EXPECT_EQ(join_path("C:\\Tools", "a.log"), "C:\\Tools\\a.log");
    // A folder that already ends in a separator must not get a second one.
    EXPECT_EQ(join_path("C:\\", "a.log"), "C:\\a.log");
    EXPECT_EQ(join_path("/opt/kd", "a.log"), "/opt/kd/a.log");
    EXPECT_EQ(join_path("/", "a.log"), "/a.log");
}

}  // namespace
}  // namespace kd
