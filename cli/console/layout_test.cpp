/*
 * Checks the layout arithmetic at the sizes where its result changes: the panel's width limit, the
 * height at which pinned rows appear, and the smallest console that holds the frame.
 */
#include "cli/console/layout.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(Layout, PanelWidthAndLeftFollowTheConsoleWidth) {
    struct Case {
        int width, panel_width, panel_left, right_margin;
    };
    // For width 200 the panel is limited to 110 columns, its left is (197 - 110) / 2 + 1 = 44, and
    // 197 - (43 + 110 + 2) = 42 columns remain on the right.
    for (const Case c :
         {Case{80, 69, 5, 2}, Case{200, 110, 44, 42}, Case{50, 39, 5, 2}, Case{122, 110, 5, 3}}) {
        const Layout l = compute_layout(c.width, 40, 5);
        EXPECT_EQ(l.panel_width, c.panel_width) << c.width;
        EXPECT_EQ(l.panel_left, c.panel_left) << c.width;
        EXPECT_EQ(l.right_margin(), c.right_margin) << c.width;
        // Left frame side, margin, box, margin and right frame side fill W-1 columns.
        EXPECT_EQ(1 + (l.panel_left - 1) + l.panel_width + 2 + l.right_margin() + 1, c.width - 1);
    }
}

TEST(Layout, PinnedRowsNeedMoreThanNPlus15Rows) {
    struct Case {
        int height, pinned, region_top;
    };
    const int n = 5;
    for (const Case c : {Case{n + 15, 0, n + 3}, Case{n + 16, 6, n + 10}, Case{n + 9, 0, n + 3}}) {
        const Layout l = compute_layout(80, c.height, n);
        EXPECT_EQ(l.pinned_rows, c.pinned) << c.height;
        EXPECT_EQ(l.region_top, c.region_top) << c.height;
        EXPECT_EQ(l.panel_top, n + 2);
        EXPECT_EQ(l.first_inner_row, n + 3);
        EXPECT_EQ(l.panel_bottom, c.height - 2);
        EXPECT_EQ(l.region_bottom, c.height - 3);
        EXPECT_EQ(l.status_row, c.height - 1);
    }
    // Six pinned rows fit here, so the region runs from row 15 to row 27.
    EXPECT_EQ(compute_layout(80, 30, 5).region_height(), 13);
}

TEST(Layout, FrameNeedsFiftyColumnsAndNPlusNineRows) {
    EXPECT_FALSE(frame_fits(49, 40, 5));
    EXPECT_TRUE(frame_fits(50, 14, 5));
    EXPECT_FALSE(frame_fits(50, 13, 5));
}

}  // namespace
}  // namespace kd
