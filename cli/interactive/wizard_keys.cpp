// What each key does on each wizard screen.
#include <fmt/format.h>

#include <algorithm>

#include "cli/interactive/wizard_options.h"
#include "cli/interactive/wizard_resume.h"
#include "cli/interactive/wizard_screens.h"

namespace kd {
namespace {

// The test against 128 has to come before the cast. Without it a character such as U+0151 would be
// narrowed to 0x51, which is 'Q', and would quit the wizard.
bool is_char(const Key& key, std::string_view set) {
    return key.kind == Key::Char && key.character < 128 &&
           set.find(static_cast<char>(key.character)) != std::string_view::npos;
}

// Down and End stop at this count. With 3 disks the Source rows are 0 to 3, and row 3 is the image
// entry. Screens that give 0 have no rows the arrow keys can choose.
std::size_t row_count(const WizardState& state, const WizardFacts& facts) {
    switch (state.screen) {
        case WizardScreen::Source:
        case WizardScreen::Target:
            return facts.disks.size() + 1;  // the disks, then the image entry
        case WizardScreen::TargetFormat:
            return format_rows().size();
        case WizardScreen::Options:
            return wizard_option_count;
        case WizardScreen::Resume:
            return 2;  // resume, start over
        default:
            return 0;
    }
}

// Format and compression must both match: plain QCOW2 is row 5, compressed QCOW2 is row 9.
std::size_t format_row(const WizardState& state) {
    const auto& rows = format_rows();
    return static_cast<std::size_t>(
        std::ranges::find(rows, FormatChoice{state.format, state.compressed}) - rows.begin());
}

// Screen and selection change together because the selection has a different meaning on each
// screen: a disk, a format, an option, or on Review a line of text. A value left from the previous
// screen could point past the new rows.
void show(WizardState& state, WizardScreen screen, std::size_t selection) {
    state.screen = screen;
    state.selection = selection;
}

// Back to Source: on the chosen source disk, or on the image entry.
void back_to_source(WizardState& state, const WizardFacts& facts) {
    show(state, WizardScreen::Source,
         state.source.is_disk() ? *state.source.disk : facts.disks.size());
}

// Back to Target: on the chosen target disk, or on the image entry.
void back_to_target(WizardState& state, const WizardFacts& facts) {
    show(state, WizardScreen::Target,
         state.target.is_disk() ? *state.target.disk : facts.disks.size());
}

// Entering Target from Source: the chosen target disk unless it is the new source; else the
// first disk that holds neither the system nor this program, unless that is the source; else
// the image entry.
void enter_target(WizardState& state, const WizardFacts& facts) {
    const auto is_source = [&](std::size_t i) {
        return state.source.is_disk() && *state.source.disk == i;
    };
    std::size_t selection = facts.disks.size();
    if (state.target.is_disk() && *state.target.disk < facts.disks.size() &&
        !is_source(*state.target.disk)) {
        selection = *state.target.disk;
    } else {
        for (std::size_t i = 0; i < facts.disks.size(); ++i) {
            if (is_protected(facts.hosts, facts.disks[i].number)) continue;
            // The loop ends at the first unprotected disk even when that is the source. With disk
            // 0 protected, disk 1 the source and disk 2 free, the selection stays 3, the image
            // entry, and disk 2 is not preselected.
            if (!is_source(i)) selection = i;
            break;
        }
    }
    show(state, WizardScreen::Target, selection);
}

// After a source image was chosen: the chosen target disk, else the first disk without
// mounted volumes, else the first disk.
void enter_target_after_image(WizardState& state, const WizardFacts& facts) {
    // The source is a file here, so unlike enter_target there is no source disk to avoid.
    if (state.target.is_disk() && *state.target.disk < facts.disks.size()) {
        show(state, WizardScreen::Target, *state.target.disk);
        return;
    }
    std::size_t selection = 0;
    for (std::size_t i = 0; i < facts.disks.size(); ++i) {
        // A volume without a mount point does not count as mounted, so a disk holding only such
        // volumes can be preselected.
        const bool mounted = std::ranges::any_of(facts.volumes, [&](const VolumeInfo& v) {
            return !v.mount_points.empty() && on_disk(v, facts.disks[i].number);
        });
        if (!mounted) {
            selection = i;
            break;
        }
    }
    show(state, WizardScreen::Target, selection);
}

// Once the source is chosen: an interrupted run of it is offered first, else the target.
void after_source(WizardState& state, const WizardFacts& facts, bool image) {
    // Both fields belong to the previous source. Clearing resume before looking for a run of the
    // new source keeps wizard_command from taking options out of a ledger the operator has not
    // accepted for this source.
    state.resume = false;
    state.unfinished = unfinished_run_of(state.source, facts);
    if (state.unfinished) {
        show(state, WizardScreen::Resume, 0);
    } else if (image) {
        enter_target_after_image(state, facts);
    } else {
        enter_target(state, facts);
    }
}

// Save mode builds the suggested name from state.format, for example "clone.qcow2", so the format
// must be stored before this is called. Both modes start in browse_folder, where the last browser
// was closed.
void open_browser(WizardState& state, const WizardServices& services, BrowserMode mode) {
    const std::string default_name =
        mode == BrowserMode::Save ? fmt::format("clone.{}", format_extension(state.format)) : "";
    state.browser = Browser::open(mode, state.browse_folder, default_name, *services.questions);
    show(state, mode == BrowserMode::Save ? WizardScreen::TargetSave : WizardScreen::SourceBrowse,
         0);
}

void close_browser(WizardState& state) {
    // The folder has to be read before the reset destroys the browser. When there is no current
    // folder the remembered one is kept.
    if (auto folder = state.browser->current_folder()) state.browse_folder = *folder;
    state.browser.reset();
}

// The top border, the rule, the hint row and the bottom border take four rows, so a height of 25
// leaves 21. render_wizard subtracts the same four; if the two differed, a page step would not
// match the page on screen.
int body_rows(const WizardState& state) {
    return state.height - 4;
}

WizardStep browser_key(WizardState& state, const Key& key, const WizardFacts& facts) {
    // A page step depends on how the whole body is laid out, header included, so it is worked out
    // here and the browser is told which row to select. With the focus off the list, the page keys
    // go to handle_key like the rest.
    if ((key.kind == Key::PageDown || key.kind == Key::PageUp) && state.browser->list_focus()) {
        const PagedScreen body = wizard_body(state, facts, state.width);
        const bool down = key.kind == Key::PageDown;
        state.browser->select_row(down ? page_down(body, body_rows(state))
                                       : page_up(body, body_rows(state)),
                                  down ? +1 : -1);
        return WizardStep::Continue;
    }
    const BrowserOutcome outcome = state.browser->handle_key(key);
    if (std::holds_alternative<BrowserWantsHelp>(outcome)) {
        state.help_shown = true;
        state.help_offset = 0;
    } else if (std::holds_alternative<BrowserLeaves>(outcome)) {
        // The screen is the only record of which browser was open, so it is read before show
        // changes it.
        const bool save = state.screen == WizardScreen::TargetSave;
        close_browser(state);
        if (save)
            show(state, WizardScreen::TargetFormat, format_row(state));
        else
            show(state, WizardScreen::Source, facts.disks.size());
    } else if (const auto* chose = std::get_if<BrowserChose>(&outcome)) {
        const bool save = state.screen == WizardScreen::TargetSave;
        close_browser(state);
        if (save) {
            state.target = {std::nullopt, chose->path,
                            fmt::format("{} - a new file, created when the clone starts",
                                        choice_name({state.format, state.compressed}))};
            // An objection is about a disk target. One left from a disk chosen earlier would keep
            // Review from starting a clone into this file.
            state.objection.reset();
            show(state, WizardScreen::Options, 0);
        } else {
            state.source = {std::nullopt, chose->path, chose->description};
            after_source(state, facts, true);
        }
    }
    return WizardStep::Continue;
}

void help_key(WizardState& state, const Key& key) {
    std::size_t& offset = state.help_offset;
    // The limit follows from the current width and height, so it is computed again for each key; a
    // resize can change how many lines the help wraps to.
    const std::size_t limit = help_offset_limit(state.width, state.height);
    switch (key.kind) {
        case Key::Up:
            offset = offset > 0 ? offset - 1 : 0;
            break;
        case Key::Down:
            offset = std::min(offset + 1, limit);
            break;
        case Key::PageUp:
            // The offset is unsigned, so it is compared before the subtraction: from 7 a page up
            // gives 0, where 7 - 10 would wrap to a huge value.
            offset = offset > 10 ? offset - 10 : 0;
            break;
        case Key::PageDown:
            offset = std::min(offset + 10, limit);
            break;
        case Key::Home:
            offset = 0;
            break;
        case Key::Enter:
        case Key::Escape:
            state.help_shown = false;
            offset = 0;
            break;
        default:
            if (is_char(key, "qQ")) {
                state.help_shown = false;
                offset = 0;
            }
            break;
    }
}

WizardStep enter_key(WizardState& state, const WizardFacts& facts, const WizardServices& services) {
    // This has a meaning only on Source and Target, where the row after the last disk is the image
    // entry. The other screens do not read it.
    const bool on_image_entry = state.selection >= facts.disks.size();
    switch (state.screen) {
        case WizardScreen::Source:
            if (on_image_entry) {
                open_browser(state, services, BrowserMode::Open);
            } else {
                state.source = WizardEndpoint::of_disk(state.selection);
                after_source(state, facts, false);
            }
            break;
        case WizardScreen::Target:
            if (on_image_entry) {
                show(state, WizardScreen::TargetFormat, format_row(state));
            } else {
                state.target = WizardEndpoint::of_disk(state.selection);
                // The check runs again each time a disk is chosen and its result replaces the old
                // one, so choosing the target again is how an objection is cleared. Without a
                // judge there is no objection.
                state.objection = services.judge_target
                                      ? services.judge_target(state.source, state.selection)
                                      : std::nullopt;
                show(state, WizardScreen::Options, 0);
            }
            break;
        case WizardScreen::TargetFormat:
            // The selection indexes format_rows directly. Both fields are stored before the
            // browser opens because its suggested file name uses the format.
            state.format = format_rows()[state.selection].format;
            state.compressed = format_rows()[state.selection].compressed;
            open_browser(state, services, BrowserMode::Save);
            break;
        case WizardScreen::Options:
            show(state, WizardScreen::Review, 0);
            break;
        case WizardScreen::Review:
            // This is the one place that returns Start. The two tests are separate: the objection
            // was recorded when the disk was chosen, while review_refuses_target looks at the
            // facts now. If either holds, Enter does nothing.
            if (!state.objection && !review_refuses_target(state, facts)) return WizardStep::Start;
            break;
        case WizardScreen::Resume:
            if (state.selection == 0) {
                // take_up_run is given the state first, because the judge then reads the source
                // and target from it. Review follows directly: a resumed run keeps its recorded
                // options, so the Options screen is passed over.
                take_up_run(state, facts, *state.unfinished);
                state.objection = state.target.is_disk() && services.judge_target
                                      ? services.judge_target(state.source, *state.target.disk)
                                      : std::nullopt;
                show(state, WizardScreen::Review, 0);
            } else {
                // With resume off, wizard_command builds a new command from the state even though
                // the unfinished run is still remembered.
                state.resume = false;
                if (state.source.is_disk())
                    enter_target(state, facts);
                else
                    enter_target_after_image(state, facts);
            }
            break;
        default:
            break;
    }
    return WizardStep::Continue;
}

}  // namespace

WizardStep handle_wizard_key(WizardState& state, const Key& key, const WizardFacts& facts,
                             const WizardServices& services) {
    // Nothing in the state changes; returning is enough for the caller's loop to measure and paint
    // again.
    if (key.kind == Key::Resized) return WizardStep::Continue;
    // The order of these tests decides who gets a key. Open help takes them all, even over a
    // browser, so Q closes the help and does not quit.
    if (state.help_shown) {
        help_key(state, key);
        return WizardStep::Continue;
    }
    // The browser is asked before the letter shortcuts, so H and Q reach it as ordinary keys and
    // do not open help or quit from here.
    if (state.browser &&
        (state.screen == WizardScreen::SourceBrowse || state.screen == WizardScreen::TargetSave))
        return browser_key(state, key, facts);

    if (is_char(key, "Hh?")) {
        state.help_shown = true;
        state.help_offset = 0;
        return WizardStep::Continue;
    }
    if (is_char(key, "qQ")) return WizardStep::Quit;

    const std::size_t rows = row_count(state, facts);
    // The review is read a page at a time: it has no rows to choose.
    const bool paging_only = state.screen == WizardScreen::Review;
    switch (key.kind) {
        case Key::Up:
            // On Review the selection is a line number and the arrows move by a page. On the other
            // screens they move one row and stop at either end.
            if (paging_only)
                state.selection = page_up(wizard_body(state, facts, state.width), body_rows(state));
            else if (rows > 0 && state.selection > 0)
                --state.selection;
            break;
        case Key::Down:
            if (paging_only)
                state.selection =
                    page_down(wizard_body(state, facts, state.width), body_rows(state));
            else if (rows > 0 && state.selection + 1 < rows)
                ++state.selection;
            break;
        case Key::PageUp:
            state.selection = page_up(wizard_body(state, facts, state.width), body_rows(state));
            break;
        case Key::PageDown:
            state.selection = page_down(wizard_body(state, facts, state.width), body_rows(state));
            break;
        case Key::Home:
            state.selection = 0;
            break;
        case Key::End:
            // With no rows, rows - 1 would wrap to the largest value, so End is ignored on Review.
            if (rows > 0) state.selection = rows - 1;
            break;
        case Key::Enter:
            return enter_key(state, facts, services);
        case Key::Space:
            if (state.screen == WizardScreen::Options) toggle_option(state, state.selection);
            break;
        case Key::Escape:
            switch (state.screen) {
                case WizardScreen::Source:
                    return WizardStep::Quit;
                case WizardScreen::Target:
                    back_to_source(state, facts);
                    break;
                case WizardScreen::TargetFormat:
                case WizardScreen::Options:
                    back_to_target(state, facts);
                    break;
                case WizardScreen::Review:
                    // A resumed run came to Review from the Resume offer without passing Options,
                    // so Esc returns to that offer.
                    if (state.resume)
                        show(state, WizardScreen::Resume, 0);
                    else
                        show(state, WizardScreen::Options, 0);
                    break;
                case WizardScreen::Resume:
                    back_to_source(state, facts);
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return WizardStep::Continue;
}

}  // namespace kd
