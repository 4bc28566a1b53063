// The geometry of the framed run view (rows and columns 1-based).
#pragma once

namespace kd {

struct Layout {
    int width = 0;        // W, the console width
    int height = 0;       // H, the console height
    int header_rows = 0;  // n; rows 1..n hold the header lines
    int panel_top = 0;
    int panel_bottom = 0;
    int first_inner_row = 0;
    int pinned_rows = 0;  // 6 or 0
    int region_top = 0;
    int region_bottom = 0;
    int status_row = 0;  // 0 while the frame is down
    int panel_width = 0;
    int panel_left = 0;

    int region_height() const { return region_bottom - region_top + 1; }
    // Spaces between the panel box and the frame's right side.
    int right_margin() const;
};

// Whether a W × H console holds the frame with n header rows.
bool frame_fits(int width, int height, int header_rows);
Layout compute_layout(int width, int height, int header_rows);

}  // namespace kd
