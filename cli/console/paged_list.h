// A list whose entries take one or more lines each, shown a page at a time in the rows a screen
// has left for it. Pages are cut from the top, so the page that shows an entry does not depend
// on the way the selection came to it; a page after the first begins with a mark counting the
// entries above it, a page before the last ends with one counting those below. Above the list
// stands a head, whose optional lines give way first when the window is too short for both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kd {

struct HeadLine {
    std::string text;
    bool optional = false;  // left out when the list would otherwise get too few rows
};

struct PagedScreen {
    std::vector<HeadLine> head;
    std::vector<std::vector<std::string>> entries;
    std::size_t selected = 0;  // the entry whose page is shown
};

// Where each page begins, for entries of these heights in `rows` rows (at least one entry a
// page; an entry taller than its page is cut).
std::vector<std::size_t> page_starts(const std::vector<std::size_t>& heights, int rows);

// The screen's lines in `rows` rows: the head (without its optional lines when the whole head
// would leave the list fewer than three rows, or fewer than it needs), then the selected
// entry's page.
std::vector<std::string> lay_out(const PagedScreen& screen, int rows);

// The entry PageDown / PageUp selects: the first of the next page (the last entry on the last
// page), the first of the page before (the first entry on the first page).
std::size_t page_down(const PagedScreen& screen, int rows);
std::size_t page_up(const PagedScreen& screen, int rows);

}  // namespace kd
