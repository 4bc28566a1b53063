// The browser's body lines and footer hint.
#include <fmt/format.h>

#include <algorithm>

#include "cli/browser/browser.h"
#include "cli/console/text.h"
#include "cli/interactive/screen_style.h"
#include "core/text/shown_text.h"

namespace kd {
namespace {

// Makes the plain text of a row, without colour. Kinds that cannot be selected print three blanks
// where the others print the marker, so their names line up. The padded widths are minimums: a
// longer name pushes the detail to the right.
std::string row_text(const BrowserRow& shown_row, bool selected, int width) {
    const char marker = selected ? '>' : ' ';
    // Names, remarks and details come from other machines' file systems and shares.
    BrowserRow row = shown_row;
    // Just the copy is altered. The browser's own row keeps the raw name.
    row.name = shown_text(row.name);
    row.detail = shown_text(row.detail);
    switch (row.kind) {
        case BrowserRow::Parent:
            return fmt::format(" {} ..   {}", marker, row.detail);
        case BrowserRow::Drive:
            return fmt::format(" {} {:<8} {}", marker, row.name, row.detail);
        case BrowserRow::Share:
            return fmt::format(" {} {:<24} {}", marker, row.name, row.detail);
        case BrowserRow::SubFolder:
            return fmt::format(" {} {}\\", marker, row.name);
        case BrowserRow::Image:
            return fmt::format(" {} {:<34}  {}", marker, row.name, row.detail);
        case BrowserRow::Existing:
            return fmt::format("   {:<34}  {}", row.name, row.detail);
        case BrowserRow::Network:
            return fmt::format(" {} [ Browse the network ]   name a server to see its shares",
                               marker);
        case BrowserRow::FolderRow:
            // 18 is the 15 columns in front of the path plus the 3 that paged keeps free at the
            // right edge; a window of 100 leaves 82. The lower limit of 1 keeps a narrow window
            // from turning a negative number into a huge size.
            return fmt::format(
                " {} Folder      {}", marker,
                ellipsize_left(row.name, static_cast<std::size_t>(std::max(1, width - 18))));
        case BrowserRow::NameRow:
            return fmt::format(" {} File name   {}", marker,
                               row.name.empty() ? "(not named yet)" : row.name);
        case BrowserRow::Create:
            return fmt::format(" {} Create      {}", marker, row.name);
        case BrowserRow::Note:
            return fmt::format("   {}", row.name);
    }
    return {};
}

// Applies to rows that are not selected, as the selected one is highlighted instead. Drives,
// shares and subfolders get an empty colour.
std::string_view row_colour(BrowserRow::Kind kind) {
    switch (kind) {
        case BrowserRow::Parent:
        case BrowserRow::Existing:
        case BrowserRow::Note:
            return style::dim;
        case BrowserRow::Image:
        case BrowserRow::Create:
            return style::green;
        case BrowserRow::Network:
        case BrowserRow::FolderRow:
        case BrowserRow::NameRow:
            return style::cyan;
        default:
            return {};
    }
}

}  // namespace

// Builds the head from the mode, the focus and the notice, then one entry per row. It changes no
// state, so it can be called again for another width.
PagedScreen Browser::paged(int width) const {
    const int inner = width - 3;
    const bool save = mode_ == BrowserMode::Save;
    PagedScreen out;
    out.head.push_back({style::bold_line(save ? "  Where to write the new image"
                                              : "  Choose an image to copy FROM")});
    out.head.push_back({"", true});

    // In save mode the field appears just while it is being typed in, because the folder and name
    // rows already show its values. Open mode shows it at all times.
    if (!(list_focus_ && save)) {
        // The three labels are equally wide, so the text starts in the same column whichever is
        // shown.
        const std::string label = !save     ? "  Path or UNC  "
                                  : naming_ ? "  File name    "
                                            : "  Folder       ";
        const std::string cursor = list_focus_ ? "" : "_";
        const std::string suffix = naming_ ? "." + extension_ : "";
        // What is left for the text after the label, the cursor and the fixed extension. With a
        // window of 100 and "qcow2" while naming, that is 97 - (15 + 1 + 6) = 75 columns. The
        // limit of 1 guards the cast below against a negative number.
        const int room = std::max(1, inner - static_cast<int>(visible_width(label) + cursor.size() +
                                                              visible_width(suffix)));
        const std::string line =
            label + ellipsize_left(field_, static_cast<std::size_t>(room)) + cursor + suffix;
        out.head.push_back({list_focus_ ? style::coloured(style::cyan, line)
                                        : style::highlighted(line, inner)});
        out.head.push_back(
            {style::coloured(
                 style::dim,
                 !save ? "               Optional - or just browse below. Tab moves between the two."
                 : naming_ ? "               The name only - the extension is fixed by the format"
                           : "               A folder, a drive, or \\\\server   Enter goes there   "),
             true});
        out.head.push_back({"", true});
    }

    out.head.push_back(
        {style::bold_line("  " + ellipsize_left(location_.shown(),
                                                static_cast<std::size_t>(std::max(1, width - 7))))});
    // Built by appending, because "─" is one column wide but three bytes long in UTF-8, so the
    // string constructor that repeats a single char cannot make it. Up to a width of 7 the loop
    // does not run.
    std::string rule = "  ";
    for (int i = 0; i < width - 7; ++i)
        rule += "─";
    out.head.push_back({style::coloured(style::dim, rule), true});
    if (notice_)
        for (const std::string& line : wrap(*notice_, "  ", static_cast<std::size_t>(inner)))
            out.head.push_back({style::coloured(style::yellow, line)});
    // Looks for folder and image rows and ignores the rest, since save mode has rows of its own
    // even in an empty folder.
    const bool only_parent = location_.kind == BrowseLocation::Path &&
                             std::ranges::none_of(rows_, [](const BrowserRow& r) {
                                 return r.kind == BrowserRow::SubFolder ||
                                        r.kind == BrowserRow::Image ||
                                        r.kind == BrowserRow::Existing;
                             });
    // A listing that failed leaves the same bare rows as an empty folder. The notice tells them
    // apart, so a folder that could not be read is not called empty.
    if (only_parent && !notice_)
        out.head.push_back({style::coloured(style::dim, "  No disk images or folders here.")});

    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Checked again here, so a note or an existing file is not drawn as selected even if the
        // index points at it.
        const bool selected = i == selection_ && rows_[i].selectable();
        const std::string text = row_text(rows_[i], selected, width);
        out.entries.push_back({selected ? style::highlighted(text, inner)
                                        : style::coloured(row_colour(rows_[i].kind), text)});
    }
    // Entries and rows_ share their indices, one entry per row, so the selection needs no
    // conversion; an entry skipped above would break that.
    out.selected = selection_;
    return out;
}

// Follows the same order of tests as handle_key and enter_field, mode and focus before naming, so
// a key given a new meaning there needs its text changed here.
std::string Browser::hint() const {
    if (mode_ == BrowserMode::Open)
        return list_focus_ ? "Up/Down move   Enter open   Backspace up   Tab type a path   Esc back"
                           : "Type a path or \\\\server   Enter go   Tab to the list   Esc back";
    if (list_focus_)
        return "Up/Down move   Enter opens the row   SPACE name the file here   Esc back";
    if (naming_) return "Type the name   Enter accepts it   Esc back   the extension is fixed";
    return "Type a folder, a drive, or \\\\server   Enter goes there   Esc back";
}

}  // namespace kd
