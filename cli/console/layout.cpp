/*
 * Works out from the console size and the number of header rows whether the framed view fits and
 * where its parts stand.
 */
#include "cli/console/layout.h"

#include <algorithm>

namespace kd {

bool frame_fits(int width, int height, int header_rows) {
    return width >= 50 && height >= header_rows + 9;
}

Layout compute_layout(int width, int height, int header_rows) {
    Layout l;
    l.width = width;
    l.height = height;
    l.header_rows = header_rows;
    l.panel_top = header_rows + 2;
    l.panel_bottom = height - 2;
    l.first_inner_row = header_rows + 3;
    // With 5 header rows, a height of 20 gives no pinned rows, while 21 gives six and leaves rows
    // 15 to 18 for the region.
    l.pinned_rows = header_rows + 15 < height ? 6 : 0;
    // Six pinned rows and their separator sit above the region.
    l.region_top = l.pinned_rows == 6 ? header_rows + 10 : header_rows + 3;
    l.region_bottom = height - 3;
    l.status_row = height - 1;
    l.panel_width = std::min(width - 11, 110);
    l.panel_left = (width - 3 - l.panel_width) / 2 + 1;
    return l;
}

int Layout::right_margin() const {
    return (width - 3) - std::min(width - 3, panel_left - 1 + panel_width + 2);
}

}  // namespace kd
