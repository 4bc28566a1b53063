// Drawing the wizard's screens: the frame every screen shares, the header of the body, and each
// screen's own lines.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cli/console/paged_list.h"
#include "cli/commands/resume_review.h"
#include "cli/interactive/wizard_resume.h"
#include "core/diag/size_text.h"
#include "cli/console/text.h"
#include "cli/interactive/screen_style.h"
#include "cli/interactive/wizard_options.h"
#include "cli/interactive/wizard_screens.h"
#include "core/diag/exe_info.h"
#include "core/diag/size_text.h"
#include "core/text/shown_text.h"

namespace kd {
namespace {

using Lines = std::vector<std::string>;

// Takes a string and not a char because "─" is three bytes in UTF-8. A count of zero or less gives
// an empty string, which narrow widths rely on.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Puts one line between the side borders. The filler is counted in visible columns, since colour
// codes and multi-byte glyphs make the byte length larger. The colour is reset before the filler
// and the border so that it does not run into them. At width 80 inner is 77, and the row takes 79
// columns with both borders.
std::string framed(std::string_view line, int inner) {
    const std::string fitted = fit_to(line, static_cast<std::size_t>(inner));
    const int filler = inner - static_cast<int>(visible_width(fitted));
    return fmt::format("\x1b[92m│\x1b[0m{}\x1b[0m{}\x1b[92m│\x1b[0m", fitted,
                       std::string(static_cast<std::size_t>(std::max(0, filler)), ' '));
}

void add_wrapped(Lines& out, std::string_view text, std::string_view indent, int inner,
                 std::string_view colour) {
    // Each wrapped piece gets its own colour codes, because framed resets the colour at the end of
    // every row.
    for (const std::string& line : wrap(text, indent, static_cast<std::size_t>(inner)))
        out.push_back(style::coloured(colour, line));
}

// Four crumbs cover eight screens: the browsers, the format list and the resume offer stay under
// the step they belong to.
int crumb_of(WizardScreen screen) {
    switch (screen) {
        case WizardScreen::Source:
        case WizardScreen::SourceBrowse:
        case WizardScreen::Resume:
            return 0;
        case WizardScreen::Target:
        case WizardScreen::TargetFormat:
        case WizardScreen::TargetSave:
            return 1;
        case WizardScreen::Options:
            return 2;
        case WizardScreen::Review:
            return 3;
    }
    return 0;
}

std::string title_bar(const WizardState& state, const WizardFacts& facts, int width) {
    static constexpr std::array<std::string_view, 4> crumbs = {"Source", "Target", "Options",
                                                               "Review"};
    std::string left;
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        if (i > 0) left += ' ';
        // Brackets and spaces take the same room, so the crumbs do not shift when the current one
        // changes.
        left += static_cast<int>(i) == crumb_of(state.screen) ? fmt::format("[{}]", crumbs[i])
                                                              : fmt::format(" {} ", crumbs[i]);
    }
    left += "  ";
    const int inner = width - 3;
    // The widest right-hand part that fits beside the crumbs, shortened a whole piece at a time
    // so that the BETA warning is never cut off part way.
    const std::string build =
        facts.build_date.empty() ? std::string() : fmt::format("  build {}", facts.build_date);
    const std::string candidates[] = {
        fmt::format("  {}{}    BETA - this writes to disks", facts.banner, build),
        fmt::format("  {}    BETA - this writes to disks", facts.banner),
        fmt::format("  {}  BETA", facts.banner),
        "  BETA",
    };
    std::string right = candidates[std::size(candidates) - 1];
    // The candidates run from widest to narrowest and the first that fits wins. The crumbs and
    // their gap take 38 columns, so a console 80 wide has 77 - 38 = 39 left for this part. If none
    // fits, the last one stays and the gap is 0.
    for (const std::string& c : candidates) {
        if (static_cast<int>(visible_width(left) + visible_width(c)) <= inner) {
            right = c;
            break;
        }
    }
    const int gap =
        std::max(0, inner - static_cast<int>(visible_width(left) + visible_width(right)));
    const std::string title = left + std::string(static_cast<std::size_t>(gap), ' ') + right;
    return style::coloured(style::reverse, pad_to(title, static_cast<std::size_t>(inner)));
}

// The index must be within facts.disks. It is translated to a disk number here because the hosts
// are matched by number.
bool target_is_protected(const WizardFacts& facts, std::size_t index) {
    return is_protected(facts.hosts, facts.disks[index].number);
}

bool is_source_disk(const WizardState& state, std::size_t index) {
    return state.source.is_disk() && *state.source.disk == index;
}

// The widths passed in come from subtractions and can be negative: at width 10, 10 - 14 is -4,
// which would turn into a huge size_t. The floor of 1 prevents that.
std::string fits(std::string_view text, int n) {
    return ellipsize_left(text, static_cast<std::size_t>(std::max(1, n)));
}

// Adds the lines that stand above every screen's own content: the title bar and the From and To
// rows. It must run before screen_title, since head lines are shown in the order they are added.
void body_header(PagedScreen& out, const WizardState& state, const WizardFacts& facts,
                 int width) {
    out.head.push_back({title_bar(state, facts, width)});
    out.head.push_back({"", true});
    out.head.push_back(
        {style::coloured(style::green,
                         "  From   " + fits(endpoint_description(state.source, facts), width - 14)),
         true});
    // The 34 columns held back make room for the 9-column label and the 21-column erase warning.
    // At width 80 the name gets at most 46, and 46 + 30 = 76 fits the 77 inside the frame.
    const std::string target = fits(endpoint_description(state.target, facts), width - 34);
    // Offering to resume: the interrupted run's target, not the one chosen before.
    if (state.screen == WizardScreen::Resume && state.unfinished) {
        const std::string onto = shown_text(facts.unfinished[*state.unfinished]->ledger.options.to);
        out.head.push_back(
            {style::coloured(style::green, "  To     " + fits(onto, width - 34) +
                                               "   -   the interrupted run's target"),
             true});
    } else if (state.target.is_disk())
        out.head.push_back(
            {style::coloured(style::red, "  To     " + target + "   -   will be erased"), true});
    else
        out.head.push_back({style::coloured(style::green, "  To     " + target), true});
    out.head.push_back({"", true});
}

// A screen's bold title and the blank line under it.
void screen_title(PagedScreen& out, std::string_view title) {
    out.head.push_back({style::bold_line(title)});
    out.head.push_back({"", true});
}

std::string volume_summary(const VolumeInfo& v) {
    // Needs at least one mount point; disk_entry calls this only for volumes that have one.
    // Further mount points are not shown.
    std::string out = shown_text(v.mount_points.front());
    // Appended piece by piece, which the optimised build accepts.
    if (v.label) {
        out += ' ';
        out += shown_text(*v.label);
    }
    return out;
}

// Builds the two lines of one disk: the row with number, size and model, then the use of its
// volumes and their names. Both lines belong to one entry, so the selection moves over them as a
// unit.
void disk_entry(Lines& out, const WizardState& state, const WizardFacts& facts, std::size_t index,
                bool on_target, int inner) {
    const DiskIdentity& disk = facts.disks[index];
    const bool selected = state.selection == index;
    std::string suffix;
    // A disk that is protected and also the source shows only the first reason. The suffix does
    // not stop the row from being selected or entered; the refusal comes on Review.
    if (on_target && target_is_protected(facts, index))
        suffix = "  CANNOT be a target - holds the running system or this program";
    else if (on_target && is_source_disk(state, index))
        suffix = "  CANNOT be a target - this is the source";
    const std::string first =
        fmt::format(" {} disk:{:<3} {:>10}  {}{}", selected ? '>' : ' ', disk.number,
                    size_text(disk.size_bytes), shown_text(disk.model.value_or("(no model)")),
                    suffix);
    // The highlight wins over the dimming, so the selected row stays visible even on a disk that
    // cannot be a target.
    if (selected)
        out.push_back(style::highlighted(first, inner));
    else
        out.push_back(style::coloured(suffix.empty() ? std::string_view{} : style::dim, first));

    std::uint64_t used = 0, total = 0;
    std::vector<std::string> mounted;
    for (const VolumeInfo& v : facts.volumes) {
        if (!on_disk(v, disk.number)) continue;
        if (v.space) {
            total += v.space->total;
            // The smaller of free and total is subtracted so that a free figure above the total
            // gives 0 used and does not wrap.
            used += v.space->total - std::min(v.space->free, v.space->total);
        }
        // A volume without a mount point still counts in the space figures above but has no name
        // to list.
        if (!v.mount_points.empty()) mounted.push_back(volume_summary(v));
    }
    std::string second = "      ";
    // Totals come from the volumes and not from the disk size. When no volume reports its space,
    // the bar is left out, which also avoids dividing by zero.
    if (total > 0) {
        // Yellow starts above nine tenths, in whole numbers: 91 of 100 gives 910 > 900, while
        // exactly 90 of 100 is still cyan.
        const bool full = used * 10 > total * 9;
        second += style::coloured(full ? style::yellow : style::cyan,
                                  bar(static_cast<double>(used) / static_cast<double>(total), 14));
        second += fmt::format("  {} used of {}   ", size_text(used), size_text(total));
    }
    std::string names;
    for (const std::string& m : mounted)
        names += (names.empty() ? "" : "  ") + m;
    second += style::coloured(style::dim, names.empty() ? "(no mounted volumes)" : names);
    out.push_back(second);
}

// Either slash counts as a separator, so "D:\images\a.vhd" gives "a.vhd". A path without one is
// returned whole.
std::string file_name_of(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Draws the row after the last disk in one of two forms: an offer to use or create a file while
// the endpoint is a disk, or the chosen file with its folder and description.
void image_entry(Lines& out, const WizardState& state, const WizardFacts& facts, bool on_target,
                 int width) {
    const int inner = width - 3;
    const bool selected = state.selection == facts.disks.size();
    const char marker = selected ? '>' : ' ';
    // Six columns of indent and width - 9 of rule add up to the inner width: 6 + 71 = 77 at width
    // 80.
    out.push_back(style::coloured(style::dim, "      " + repeat("─", width - 9)));
    const WizardEndpoint& chosen = on_target ? state.target : state.source;
    if (chosen.is_disk()) {
        const std::string line =
            fmt::format(" {} {}", marker,
                        on_target ? "Create a disk image file..." : "Use a disk image file...");
        out.push_back(selected ? style::highlighted(line, inner)
                               : style::coloured(style::cyan, line));
        add_wrapped(out,
                    on_target ? "A new file. An existing path is refused, not overwritten."
                              : "Any of the seven formats, local or on \\\\server\\share.",
                    "      ", inner, style::dim);
        return;
    }
    // The path is cut before shown_text is applied, so the separators are looked for in the real
    // path and not in its display form.
    const std::string line = fmt::format(" {} {}", marker, shown_text(file_name_of(chosen.path)));
    out.push_back(selected ? style::highlighted(line, inner) : style::coloured(style::green, line));
    out.push_back(style::coloured(
        style::dim, "      in " + shown_text(parent_folder(chosen.path).value_or(std::string{}))));
    add_wrapped(out, shown_text(chosen.description), "      ", inner, style::dim);
    out.push_back(style::coloured(style::dim, "      Enter to choose a different file"));
}

void disk_list(PagedScreen& out, const WizardState& state, const WizardFacts& facts,
               bool on_target, int width) {
    screen_title(out, on_target
                          ? "  Choose the TARGET  -  a disk is overwritten, an image is created"
                          : "  Choose the SOURCE  -  what to copy FROM");
    // The entries must keep this order, disks in list order and then the image entry, because
    // enter_key takes the selection as an index into facts.disks and anything past it as the
    // image.
    for (std::size_t i = 0; i < facts.disks.size(); ++i)
        disk_entry(out.entries.emplace_back(), state, facts, i, on_target, width - 3);
    image_entry(out.entries.emplace_back(), state, facts, on_target, width);
}

void format_list(PagedScreen& out, const WizardState& state, int inner) {
    screen_title(out, "  Where will this image be used?");
    const auto& rows = format_rows();
    // One entry for each format row, in the same order, since Enter uses the selected entry's
    // number as an index into format_rows.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool selected = state.selection == i;
        const std::string line =
            fmt::format(" {} {:<38} {} (.{})", selected ? '>' : ' ', choice_use(rows[i]),
                        choice_name(rows[i]), format_extension(rows[i].format));
        out.entries.push_back({selected ? style::highlighted(line, inner) : line});
    }
    // The notes follow the last format, on its page.
    Lines& last = out.entries.back();
    last.push_back("");
    last.push_back(style::coloured(
        style::dim,
        "  All but fixed VHD and flat VMDK are sparse: the file holds what is used."));
    last.push_back(style::coloured(
        style::dim, "  Compressed ones take every core to write and are smaller still."));
    last.push_back(style::coloured(
        style::dim, "  Proxmox: qcow2 for directory storage, raw for local-lvm, ZFS and Ceph."));
}

void option_list(PagedScreen& out, const WizardState& state, int inner) {
    screen_title(out, "  Options");
    const auto& options = wizard_options();
    // The loop index is also the one option_on and toggle_option take, so the box drawn and the
    // option that Space changes are the same.
    for (std::size_t i = 0; i < options.size(); ++i) {
        Lines& entry = out.entries.emplace_back();
        const std::string line =
            fmt::format("  {}  {}", option_on(state, i) ? "[x]" : "[ ]", options[i].label);
        entry.push_back(state.selection == i ? style::highlighted(line, inner) : line);
        add_wrapped(entry, options[i].description, "       ", inner, style::dim);
    }
}

// The interrupted run of the source, and the choice between continuing it and starting over.
void resume_offer(PagedScreen& out, const WizardState& state, const WizardFacts& facts,
                  int inner) {
    // Needs state.unfinished to be set; after_source shows this screen only when it has found a
    // run.
    const ResumeLedger& l = facts.unfinished[*state.unfinished]->ledger;
    screen_title(out, "  This source has an interrupted copy");
    out.head.push_back({"  Onto   " + shown_text(l.options.to), true});
    out.head.push_back({fmt::format("  Done   {} of {} ({} %)", size_text(l.done_bytes),
                                    size_text(l.total_bytes), done_percent(l)),
                        true});
    out.head.push_back({"", true});
    // The order is fixed by enter_key, which takes row 0 as resume and the other as start over.
    const std::string rows[] = {resume_row_text(l),
                                "Start over: choose the target and the options again"};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string line = fmt::format(" {} {}", state.selection == i ? '>' : ' ', rows[i]);
        out.entries.push_back({state.selection == i ? style::highlighted(line, inner) : line});
    }
    Lines& last = out.entries.back();
    last.push_back("");
    add_wrapped(last,
                "Resuming reads again what was written and compares it with what the "
                "interrupted run recorded: only what changed since is written again.",
                "  ", inner, style::dim);
}

// The review's text below its title; it pages as a list of single lines.
void review(Lines& out, const WizardState& state, const WizardFacts& facts, int inner) {
    // An objection is put at the top, so the reason is on the first page of the text even when the
    // rest needs paging.
    if (state.objection) {
        out.push_back(style::coloured(style::red, "  THIS CLONE CANNOT START"));
        out.push_back("");
        add_wrapped(out, state.objection->text, "    ", inner, style::dim);
        out.push_back("");
        add_wrapped(out, state.objection->detail, "    ", inner, {});
        out.push_back("");
        add_wrapped(out,
                    "Resolve this, then press Esc twice and select the target again. The check "
                    "runs when the disk is selected.",
                    "    ", inner, style::dim);
        out.push_back("");
    }
    out.push_back("  FROM   " + endpoint_description(state.source, facts));
    // Three cases: a disk, which is erased; a file that an interrupted run has begun; and a file
    // still to be created. The disk test comes first, so a resumed run onto a disk also shows the
    // warning.
    if (state.target.is_disk()) {
        out.push_back(style::coloured(style::red, "  TO     " +
                                                      endpoint_description(state.target, facts) +
                                                      "   -   EVERYTHING ON IT IS DESTROYED"));
    } else if (state.resume) {
        out.push_back("  TO     " + shown_text(state.target.path));
        out.push_back(style::coloured(
            style::green, "         The file the interrupted run was writing, continued."));
    } else {
        out.push_back("  TO     " + shown_text(state.target.path));
        out.push_back(
            style::coloured(style::green, "         A new file. An existing path is refused, not"));
        out.push_back(style::coloured(style::green, "         overwritten."));
    }
    out.push_back("");
    out.push_back("  Skipping:  " + state.exclusions.text());
    out.push_back("");
    if (state.resume) {
        // The run is read here because resume is set. after_source clears resume whenever it looks
        // up a new run, so the flag does not carry over to another source's entry.
        out.push_back(style::coloured(style::green,
                                      "  " + resuming_line(facts.unfinished[*state.unfinished]->ledger)));
        out.push_back("");
    }
    if (state.target.is_disk()) {
        // This refusal is worked out from the facts at each drawing and does not depend on the
        // recorded objection, so either can appear without the other.
        if (review_refuses_target(state, facts)) {
            out.push_back(style::coloured(
                style::red, "  This target will be REFUSED. Go back and choose another."));
            out.push_back("");
        }
        if (state.online_after) {
            for (std::string_view line :
                 {"  The target will be brought ONLINE. If it is a clone of this",
                  "  machine's own disk, Windows will rewrite its identity and it",
                  "  will not boot."})
                out.push_back(style::coloured(style::yellow, line));
        } else {
            out.push_back("  The target is left OFFLINE, so Windows cannot rewrite the clone's");
            out.push_back("  identity. Move it to another machine to boot it.");
        }
        out.push_back("");
        out.push_back("  Next: both disk identity cards, then the target's size must be");
        out.push_back("  typed to confirm. Nothing is written before that.");
    } else if (state.resume) {
        out.push_back("  Next: the source identity card and the plan, then what was written is");
        out.push_back("  read again and the copy goes on into the file.");
    } else {
        // An image is a new file: nothing is overwritten, so nothing is asked again.
        out.push_back("  Next: the source identity card and the plan, then the copy starts");
        out.push_back("  into the new file.");
    }
    // A run that cannot start offers no start.
    if (state.objection || review_refuses_target(state, facts)) return;
    out.push_back("");
    out.push_back(style::coloured(style::selected,
                                  pad_to("        S T A R T   T H E   C L O N E        ", 46)));
    out.push_back(style::coloured(style::dim, "  Press Enter to begin, or Esc to go back."));
}

// The number of lines depends on the width through the wrapping, so help_body and
// help_offset_limit must both pass the same inner width for the scrolling to end at the right
// place.
Lines help_lines(int inner) {
    Lines all;
    all.push_back(style::bold_line("  Help"));
    all.push_back("");
    add_wrapped(all,
                "Korvadisk copies a whole disk, sector by sector: any disk, physical or virtual, "
                "the one Windows is running from included. It writes the copy onto another disk "
                "or into a new image file in one of seven formats, on this machine or on a "
                "\\\\server\\share over SMB. Nothing is written until you have seen the plan, and "
                "a disk target is confirmed by typing its size.",
                "    ", inner, {});
    add_wrapped(all, "Use Korvadisk.exe --help for more help.", "    ", inner, {});
    return all;
}

// Shows the part of the help that begins at the offset. The pointer lines take rows from the text:
// one at the top once scrolled, one at the bottom while more follows.
Lines help_body(const WizardState& state, int inner, int rows) {
    const Lines all = help_lines(inner);
    Lines out;
    if (state.help_offset > 0) out.push_back("  Up/PgUp to go back");
    std::size_t next = std::min(state.help_offset, all.size());
    while (static_cast<int>(out.size()) < rows && next < all.size())
        out.push_back(all[next++]);
    if (next < all.size() && !out.empty()) {
        // The last shown line gives way to the pointer to the rest.
        --next;
        out.back() = fmt::format("  Down/PgDn for more   ({} more lines)", all.size() - next);
    }
    return out;
}

}  // namespace

bool review_refuses_target(const WizardState& state, const WizardFacts& facts) {
    if (!state.target.is_disk()) return false;
    const std::size_t t = *state.target.disk;
    // The range test must stay first: the short-circuit keeps target_is_protected from indexing
    // past the list.
    return t >= facts.disks.size() || target_is_protected(facts, t) || is_source_disk(state, t);
}

// Gives the same text to the header, the review and the names in WizardChoice, so an endpoint
// reads alike in all of them. An index past the list gives a placeholder and reads nothing.
std::string endpoint_description(const WizardEndpoint& endpoint, const WizardFacts& facts) {
    if (!endpoint.is_disk()) return shown_text(endpoint.path);
    if (*endpoint.disk >= facts.disks.size()) return "(no disk)";
    const DiskIdentity& d = facts.disks[*endpoint.disk];
    return fmt::format("disk:{}  {}  {}", d.number, size_text(d.size_bytes),
                       shown_text(d.model.value_or("(no model)")));
}

const std::vector<FormatChoice>& format_rows() {
    // The position in this list is the selection on the format screen, used by format_row,
    // format_list and enter_key alike. Being static, it is built once and the returned reference
    // stays valid. An entry without the second value is uncompressed.
    static const std::vector<FormatChoice> rows = {
        {ImageFormat::Vhd},  {ImageFormat::VhdFixed},  {ImageFormat::Vhdx},
        {ImageFormat::Vmdk}, {ImageFormat::VmdkFlat},  {ImageFormat::Qcow2},
        {ImageFormat::Vdi},  {ImageFormat::Parallels}, {ImageFormat::Raw},
        {ImageFormat::Qcow2, true}, {ImageFormat::Vmdk, true}};
    return rows;
}

std::string_view choice_name(FormatChoice choice) {
    if (!choice.compressed) return display_name(choice.format);
    // Counts on compression being paired only with QCOW2 or VMDK, as in format_rows: any other
    // compressed format would be named as a VMDK. choice_use makes the same assumption, so a new
    // compressed row needs both changed.
    return choice.format == ImageFormat::Qcow2 ? "QCOW2, compressed" : "VMDK (streamOptimized)";
}

std::string_view choice_use(FormatChoice choice) {
    // Here facts is a function that looks up a format, not the WizardFacts parameter that goes by
    // this name elsewhere.
    if (!choice.compressed) return facts(choice.format).hypervisors;
    return choice.format == ImageFormat::Qcow2 ? "Archives and cloud images, smallest"
                                               : "OVA packages, ESXi and cloud import";
}

// The extension does not identify the format: two formats give "vhd" and two give "vmdk".
// wizard_command adds an override for the fixed and flat kinds for that reason.
std::string_view format_extension(ImageFormat format) {
    switch (format) {
        case ImageFormat::Vhd:
        case ImageFormat::VhdFixed:
            return "vhd";
        case ImageFormat::Vhdx:
            return "vhdx";
        case ImageFormat::Vmdk:
        case ImageFormat::VmdkFlat:
            return "vmdk";
        case ImageFormat::Qcow2:
            return "qcow2";
        case ImageFormat::Vdi:
            return "vdi";
        case ImageFormat::Parallels:
            return "hdd";
        case ImageFormat::Raw:
            return "img";
    }
    return "img";
}

std::size_t help_offset_limit(int width, int height) {
    const std::size_t total = help_lines(width - 3).size();
    const auto rows = static_cast<std::size_t>(std::max(2, height - 4));
    return total > rows ? total - rows + 1 : 0;
}

std::string wizard_hint(const WizardState& state) {
    // Help covers whichever screen is open, so its hint is chosen before the screen is looked at.
    if (state.help_shown) return "Q close";
    switch (state.screen) {
        case WizardScreen::Source:
            return "ENTER use this source      Up/Down choose   H help   Q quit";
        case WizardScreen::Target:
            return "ENTER use this target      Up/Down choose   Esc back   H help   Q quit";
        case WizardScreen::TargetFormat:
            return "ENTER use this one        Up/Down choose   Esc back   H help   Q quit";
        case WizardScreen::Options:
            return "SPACE turn on or off       Up/Down choose   ENTER done   Esc back   H help";
        case WizardScreen::Resume:
            return "ENTER choose               Up/Down choose   Esc back   H help   Q quit";
        case WizardScreen::Review:
            return state.objection
                       ? "BLOCKED - see above      Esc back to change something   H help"
                       : "ENTER START THE CLONE      Esc back to change something   H help";
        case WizardScreen::SourceBrowse:
        case WizardScreen::TargetSave:
            return state.browser ? state.browser->hint() : "Esc back";
    }
    return {};
}

// Builds the complete body, header and entries, without cutting it to the console height.
// render_wizard lays it out for painting and the key handling measures page steps on it, so both
// work from the same content and neither changes the state.
PagedScreen wizard_body(const WizardState& state, const WizardFacts& facts, int width) {
    const int inner = width - 3;
    PagedScreen body;
    body_header(body, state, facts, width);
    body.selected = state.selection;
    switch (state.screen) {
        case WizardScreen::Source:
            disk_list(body, state, facts, false, width);
            break;
        case WizardScreen::Target:
            disk_list(body, state, facts, true, width);
            break;
        case WizardScreen::TargetFormat:
            format_list(body, state, inner);
            break;
        case WizardScreen::Options:
            option_list(body, state, inner);
            break;
        case WizardScreen::Review: {
            screen_title(body, "  Review before anything is written");
            Lines lines;
            review(lines, state, facts, inner);
            // Each line becomes its own entry, so on Review the selection is a line number and a
            // long text can break between any two lines.
            for (std::string& line : lines)
                body.entries.push_back({std::move(line)});
            break;
        }
        case WizardScreen::Resume:
            resume_offer(body, state, facts, inner);
            break;
        case WizardScreen::SourceBrowse:
        case WizardScreen::TargetSave:
            if (state.browser) {
                // The browser keeps its own selection, which replaces the wizard's set above. Its
                // head lines are added below the shared header, and its entries are taken over as
                // they are.
                PagedScreen browser = state.browser->paged(width);
                for (HeadLine& line : browser.head)
                    body.head.push_back(std::move(line));
                body.entries = std::move(browser.entries);
                body.selected = browser.selected;
            }
            break;
    }
    return body;
}

std::string wizard_notice_row(std::string_view text, int width) {
    // Framed to the same inner width as the hint row, so the notice written over that row covers
    // it border to border and leaves the rest of the screen alone.
    return framed(style::coloured(style::yellow, "  " + std::string(text)), width - 3);
}

// Returns the rows of the whole screen from top to bottom. At height 25 that is the top border, 21
// body rows, the rule, the hint and the bottom border, 25 in all.
std::vector<std::string> render_wizard(const WizardState& state, const WizardFacts& facts,
                                       int width, int height) {
    const int inner = width - 3;
    const int body_rows = height - 4;
    Lines body = state.help_shown ? help_body(state, inner, body_rows)
                                  : lay_out(wizard_body(state, facts, width), body_rows);
    // A short body is filled with empty rows and a long one is cut, so the hint always lands on
    // the row that run_wizard's listener writes to. A height under 4 gives no body rows.
    body.resize(static_cast<std::size_t>(std::max(0, body_rows)));

    Lines out;
    out.push_back(fmt::format("\x1b[92m┌{}┐\x1b[0m", repeat("─", inner)));
    for (const std::string& line : body)
        out.push_back(framed(line, inner));
    out.push_back(framed(style::coloured(style::dim, repeat("─", inner)), inner));
    const std::string hint = "  " + wizard_hint(state);
    // The red hint marks the screen from which a clone can start. With help open Enter only closes
    // the help, so the hint keeps its normal colour.
    const bool red = state.screen == WizardScreen::Review && !state.help_shown;
    out.push_back(framed(red ? style::coloured(style::red, hint) : hint, inner));
    out.push_back(fmt::format("\x1b[92m└{}┘\x1b[0m", repeat("─", inner)));
    return out;
}

}  // namespace kd
