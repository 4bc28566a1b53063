// Paging a list of entries of different heights: every page fits its rows with its marks, the
// selected entry is always on the page shown, and the head gives up its optional lines first.
#include "cli/console/paged_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kd {
namespace {

PagedScreen screen_of(const std::vector<std::size_t>& heights, std::size_t selected = 0) {
    PagedScreen s;
    for (std::size_t e = 0; e < heights.size(); ++e) {
        auto& entry = s.entries.emplace_back();
        for (std::size_t l = 0; l < heights[e]; ++l)
            entry.push_back(fmt::format("entry {} line {}", e, l));
    }
    s.selected = selected;
    return s;
}

bool shows(const std::vector<std::string>& lines, std::string_view text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(PagedList, PagesLeaveRoomForTheirMarks) {
    struct Case {
        std::vector<std::size_t> heights;
        int rows;
        std::vector<std::size_t> starts;
    };
    const Case cases[] = {
        {{2, 2, 2, 2, 2, 3}, 7, {0, 3, 5}},  // a below mark on the first, both on the second
        {{1, 1, 1}, 3, {0}},                 // everything fits: no marks at all
        {{1, 1, 1, 1}, 3, {0, 2}},
        {{1, 10, 1}, 4, {0, 1, 2}},  // an entry taller than its page stands alone
        {{5}, 0, {0}},
        {{}, 5, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_starts(c.heights, c.rows), c.starts) << c.rows;
}

TEST(PagedList, TheSelectedEntryIsAlwaysShownWithinTheRows) {
    const std::vector<std::size_t> heights = {2, 1, 3, 2, 1, 1, 4, 2, 1, 2};
    for (int rows = 3; rows <= 12; ++rows) {
        for (std::size_t selected = 0; selected < heights.size(); ++selected) {
            const auto lines = lay_out(screen_of(heights, selected), rows);
            EXPECT_LE(lines.size(), static_cast<std::size_t>(rows)) << rows << " " << selected;
            EXPECT_TRUE(shows(lines, fmt::format("entry {} line 0", selected)))
                << rows << " " << selected;
        }
    }
    // The marks count the entries hidden on either side.
    const auto lines = lay_out(screen_of({2, 2, 2, 2, 2, 3}, 4), 7);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines.front().find("▲ 3 more above"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("▼ 1 more below"), std::string::npos) << lines.back();
    // An entry too tall for its page is cut, its below mark kept.
    const auto cut = lay_out(screen_of({1, 10, 1}, 1), 4);
    ASSERT_EQ(cut.size(), 4u);
    EXPECT_NE(cut[1].find("entry 1 line 0"), std::string::npos);
    EXPECT_NE(cut[3].find("more below"), std::string::npos);
}

TEST(PagedList, OptionalHeadLinesGiveWayWhenTheListWouldGetTooFewRows) {
    PagedScreen s = screen_of({1, 1, 1, 1, 1, 1});
    s.head = {{"title"}, {"", true}, {"from", true}, {"heading"}};
    EXPECT_EQ(lay_out(s, 10)[2], "from");  // 4 + 6 rows
    const auto short_window = lay_out(s, 5);
    ASSERT_EQ(short_window.size(), 5u);
    EXPECT_EQ(short_window[0], "title");
    EXPECT_EQ(short_window[1], "heading");
    EXPECT_NE(short_window[2].find("entry 0"), std::string::npos);
}

TEST(PagedList, PageKeysMoveToThePageStartsAndStopAtTheEnds) {
    const std::vector<std::size_t> heights = {2, 2, 2, 2, 2, 3};  // pages start at 0, 3, 5
    struct Case {
        std::size_t selected, down, up;
    };
    for (const Case c : {Case{0, 3, 0}, Case{2, 3, 0}, Case{3, 5, 0}, Case{4, 5, 0},
                         Case{5, 5, 3}}) {
        EXPECT_EQ(page_down(screen_of(heights, c.selected), 7), c.down) << c.selected;
        EXPECT_EQ(page_up(screen_of(heights, c.selected), 7), c.up) << c.selected;
    }
}

}  // namespace
}  // namespace kd
