/*
 * Cuts a list of entries of different heights into pages and lays out the page of the selected
 * entry below a head. page_starts makes the cut from the heights and the rows alone. lay_out and
 * the two paging functions subtract the same head and call it with the same room, so a page key
 * lands on an entry that begins a page as drawn. Nothing is kept between calls, and the caller
 * stores the returned selection.
 */
#include "cli/console/paged_list.h"

#include <fmt/format.h>

#include <algorithm>

namespace kd {
namespace {

constexpr int enough_list_rows = 3;
constexpr std::string_view mark_colour = "\x1b[2m";

std::vector<std::size_t> heights_of(const PagedScreen& screen) {
    std::vector<std::size_t> heights;
    heights.reserve(screen.entries.size());
    for (const auto& entry : screen.entries)
        heights.push_back(entry.size());
    return heights;
}

std::size_t total_lines(const PagedScreen& screen) {
    std::size_t total = 0;
    for (const auto& entry : screen.entries)
        total += entry.size();
    return total;
}

// A short list asks only for the lines it has: two lines in all need two rows, while ten lines
// need three. The head's optional lines stay or go together on this answer.
bool whole_head_fits(const PagedScreen& screen, int rows) {
    const int left = rows - static_cast<int>(screen.head.size());
    const auto wanted = std::min<std::size_t>(total_lines(screen), enough_list_rows);
    return left >= static_cast<int>(wanted);
}

std::vector<std::string> head_of(const PagedScreen& screen, int rows) {
    const bool whole = whole_head_fits(screen, rows);
    std::vector<std::string> out;
    for (const HeadLine& line : screen.head)
        if (whole || !line.optional) out.push_back(line.text);
    return out;
}

int list_rows(const PagedScreen& screen, int rows) {
    return rows - static_cast<int>(head_of(screen, rows).size());
}

// Finds the last start that is not past the entry. The starts must be ascending and begin with 0,
// as page_starts returns them.
std::size_t page_holding(const std::vector<std::size_t>& starts, std::size_t entry) {
    std::size_t page = 0;
    while (page + 1 < starts.size() && starts[page + 1] <= entry)
        ++page;
    return page;
}

std::string mark(std::string_view arrow, std::size_t count, std::string_view where,
                 std::string_view key) {
    return fmt::format("{}  {} {} more {}   {}\x1b[0m", mark_colour, arrow, count, where, key);
}

}  // namespace

std::vector<std::size_t> page_starts(const std::vector<std::size_t>& heights, int rows) {
    std::vector<std::size_t> starts{0};
    const std::size_t n = heights.size();
    for (std::size_t start = 0;;) {
        // A later page gives one row to the mark above. With heights 2, 2, 2, 2, 2, 3 and 7 rows,
        // the first page takes three entries and its lower mark, the second has room for two, and
        // the last entry starts a third.
        const int room = rows - (start > 0 ? 1 : 0);
        int used = 0;
        std::size_t end = start;
        while (end < n) {
            const int below_mark = end + 1 < n ? 1 : 0;
            if (used + static_cast<int>(heights[end]) + below_mark > room) break;
            used += static_cast<int>(heights[end]);
            ++end;
        }
        // Without this step an entry too tall for the room would leave start where it is and the
        // loop would never end.
        if (end == start) ++end;  // one entry a page, cut if it must be
        if (end >= n) return starts;
        starts.push_back(end);
        start = end;
    }
}

std::vector<std::string> lay_out(const PagedScreen& screen, int rows) {
    std::vector<std::string> out = head_of(screen, rows);
    const int room = rows - static_cast<int>(out.size());
    const std::size_t n = screen.entries.size();
    if (room <= 0 || n == 0) return out;

    const std::size_t selected = std::min(screen.selected, n - 1);
    if (room < enough_list_rows) {
        // Too few rows for marks: the selected entry alone.
        const auto& entry = screen.entries[selected];
        for (std::size_t l = 0; l < entry.size() && l < static_cast<std::size_t>(room); ++l)
            out.push_back(entry[l]);
        return out;
    }
    const auto starts = page_starts(heights_of(screen), room);
    const std::size_t page = page_holding(starts, selected);
    const std::size_t first = starts[page];
    const std::size_t end = page + 1 < starts.size() ? starts[page + 1] : n;

    std::vector<std::string> shown;
    if (first > 0) shown.push_back(mark("▲", first, "above", "PgUp"));
    for (std::size_t e = first; e < end; ++e)
        for (const std::string& line : screen.entries[e])
            shown.push_back(line);
    const bool more_below = end < n;
    const std::size_t cap = static_cast<std::size_t>(room) - (more_below ? 1 : 0);
    // Cutting before the lower mark is added keeps that mark visible. For heights 1, 10, 1 in 4
    // rows, the middle page shows the upper mark, two lines of the tall entry and the lower mark.
    if (shown.size() > cap) shown.resize(cap);
    if (more_below) shown.push_back(mark("▼", n - end, "below", "PgDn"));
    for (std::string& line : shown)
        out.push_back(std::move(line));
    return out;
}

std::size_t page_down(const PagedScreen& screen, int rows) {
    const std::size_t n = screen.entries.size();
    if (n == 0) return 0;
    // A head that fills the window leaves zero or fewer rows, so at least one is assumed and the
    // keys still move through the list.
    const auto starts = page_starts(heights_of(screen), std::max(1, list_rows(screen, rows)));
    const std::size_t page = page_holding(starts, screen.selected);
    return page + 1 < starts.size() ? starts[page + 1] : n - 1;
}

std::size_t page_up(const PagedScreen& screen, int rows) {
    if (screen.entries.empty()) return 0;
    const auto starts = page_starts(heights_of(screen), std::max(1, list_rows(screen, rows)));
    const std::size_t page = page_holding(starts, screen.selected);
    return page > 0 ? starts[page - 1] : 0;
}

}  // namespace kd
